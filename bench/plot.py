#!/usr/bin/env python3
"""Draws the benchmark plots from bench/results.json: the capture-to-handler latency
distributions, the throughput against frame size and the JPEG throughput against encoder
threads, module beside its anchors."""
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def finish(fig, ax, out, title, xlabel, ylabel, legend_outside=False):
    """Labels, grid and legend shared by every plot, then writes it to out. A long legend goes
    to the right of the plot, where it hides no curve."""
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    if legend_outside:
        ax.legend(fontsize=8, loc="center left", bbox_to_anchor=(1.01, 0.5))
    else:
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(out)
    plt.close(fig)


def latency_plot(results, out):
    series = [
        ("jpeg1080", "JPEG 1920x1080 @30fps"),
        ("jpeg720", "JPEG 1280x720 @30fps"),
        ("jpeg480", "JPEG 640x480 @30fps"),
        ("rgb1080", "RGB 1920x1080 @30fps"),
        ("rgb480", "RGB 640x480 @30fps"),
    ]
    fig, ax = plt.subplots(figsize=(9.6, 4.0), dpi=100)
    for key, label in series:
        values = sorted(results.get("latency", {}).get(key, []))
        if not values:
            continue
        n = len(values)
        line, = ax.plot(values, [(i + 1) / n for i in range(n)], label=f"{label} (n={n})")
        # The engine alone (no Node.js), measured in the same rounds: the gap is the hand-off.
        engine = sorted(results["latency"].get(key + "Engine", []))
        if engine:
            m = len(engine)
            ax.plot(engine, [(i + 1) / m for i in range(m)], linestyle="--",
                    color=line.get_color(), label=f"{label}, engine alone")
    for fig_id, style, label in (("latency_jpeg1080_p50", ":", "one 1920x1080 encode (anchor)"),
                                 ("latency_jpeg480_p50", "-.", "one 640x480 encode (anchor)")):
        f = next((f for f in results["figures"] if f.get("id") == fig_id and f.get("anchor")), None)
        if f:
            ax.axvline(f["anchor"]["value"]["median"], color="grey", linestyle=style, label=label)
    ax.set_xscale("log")
    finish(fig, ax, out, "Capture-to-handler latency (CDF)",
           "sensor timestamp to JS handler (ms, log scale)", "fraction of frames", legend_outside=True)


def throughput_plot(results, out):
    sweep = results.get("sweep", [])
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    for kind, anchor_label in (("jpeg", "tjCompressFromYUVPlanes"), ("rgb", "memcpy")):
        points = sorted((p for p in sweep if p["type"] == kind), key=lambda p: p["width"] * p["height"])
        if not points:
            continue
        mp = [p["width"] * p["height"] / 1e6 for p in points]
        line, = ax.plot(mp, [p["moduleFps"] for p in points], marker="o", label=f"{kind.upper()} module")
        ax.plot(mp, [p["anchorFps"] for p in points], marker="x", linestyle="--",
                color=line.get_color(), label=f"{kind.upper()} anchor ({anchor_label})")
    ax.set_xscale("log")
    ax.set_yscale("log")
    finish(fig, ax, out, "Throughput against frame size", "frame size (megapixels)", "frames/s")


def threads_plot(results, out):
    points = sorted(results.get("threads", []), key=lambda p: p["threads"])
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    if points:
        threads = [p["threads"] for p in points]
        ax.plot(threads, [p["moduleFps"] for p in points], marker="o", label="module, JS handler")
        ax.plot(threads, [p["anchorFps"] for p in points], marker="x", linestyle="--",
                label="limit: as many tjCompressFromYUVPlanes threads")
        ffmpeg = next((f for f in results["figures"] if f.get("id") == "jpeg_vs_ffmpeg"
                       and f.get("anchor")), None)
        if ffmpeg:
            ax.axhline(ffmpeg["anchor"]["value"]["median"], color="grey", linestyle=":",
                       label="ffmpeg MJPEG through pipes")
        ax.set_xticks(threads)
    ax.set_ylim(bottom=0)
    finish(fig, ax, out, "JPEG 1920x1080 q85 throughput against encoder threads",
           "jpegEncoderThreads", "frames/s")


def main():
    results = json.loads(Path(sys.argv[1]).read_text())
    out_dir = Path(sys.argv[2])
    latency_plot(results, out_dir / "latency.png")
    throughput_plot(results, out_dir / "throughput.png")
    threads_plot(results, out_dir / "threads.png")


if __name__ == "__main__":
    main()
