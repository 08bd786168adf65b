'use strict';
// The documentation: every JavaScript block in the README and docs/ type-checks against the
// declarations the way an editor checks a user's file, and every relative link leads to a file
// (and heading) that exists.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const { root, tempDir } = require('./helpers');

const pages = ['README.md', 'CHANGELOG.md', 'CONTRIBUTING.md', 'bench/README.md', 'sim/README.md',
  ...fs.readdirSync(path.join(root, 'docs')).filter((f) => f.endsWith('.md')).map((f) => `docs/${f}`)];

function codeBlocks(text, language) {
  const blocks = [];
  const fence = /^```(\w*)\n([\s\S]*?)^```/gm;
  for (let m; (m = fence.exec(text));) {
    if (m[1] === language)
      blocks.push({ code: m[2], line: text.slice(0, m.index).split('\n').length + 1 });
  }
  return blocks;
}

// The names the snippets take for granted: an open camera and a user's own functions.
const prelude = `const { Camera, controls } = /** @type {typeof import('lentora.js')} */ (module.require('lentora.js'));
/** @type {import('lentora.js').Camera} */
const camera = new Camera({});
/** @param {Buffer} data */
function save(data) {}
/** @param {import('lentora.js').CameraEvent} event */
function onEvent(event) {}
`;

test('every JavaScript block of the documentation type-checks against the declarations', (t) => {
  const dir = tempDir('lentora-docs-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(root, path.join(dir, 'node_modules', 'lentora.js'), 'dir');
  const files = new Map(); // checked file -> { page, blocks: [{ from, to, line }] }
  for (const page of pages) {
    const blocks = codeBlocks(fs.readFileSync(path.join(root, page), 'utf8'), 'js');
    if (blocks.length === 0) continue;
    let source = prelude;
    const spans = [];
    for (const block of blocks) {
      // Each snippet in a scope of its own, where it may await; one that shows an object's
      // shape is an expression.
      const shape = block.code.trimStart().startsWith('{');
      const from = source.split('\n').length;
      source += shape ? `void (\n${block.code});\n` : `(async () => {\n${block.code}})();\n`;
      spans.push({ from, to: source.split('\n').length, line: block.line });
    }
    const file = path.join(dir, page.replace(/\W/g, '_') + '.js');
    fs.writeFileSync(file, source);
    files.set(file, { page, spans });
  }
  assert.ok(files.size >= 2, 'the README and docs/api.md have JavaScript blocks');
  const options = ts.convertCompilerOptionsFromJson({
    allowJs: true, checkJs: true, noEmit: true, strict: false, target: 'ES2022',
    module: 'commonjs', moduleResolution: 'node10', types: ['node'],
    typeRoots: [path.join(root, 'node_modules', '@types')],
  }, dir).options;
  const program = ts.createProgram([...files.keys()], options);
  const problems = ts.getPreEmitDiagnostics(program).map((d) => {
    const text = ts.flattenDiagnosticMessageText(d.messageText, '\n');
    const entry = d.file && files.get(d.file.fileName);
    if (!entry) return `TS${d.code}: ${text}`;
    const line = d.file.getLineAndCharacterOfPosition(d.start).line + 1;
    const span = entry.spans.find((s) => line > s.from && line < s.to);
    return span ? `${entry.page}:${span.line + line - span.from - 2} TS${d.code}: ${text}`
      : `${entry.page} (prelude) TS${d.code}: ${text}`;
  });
  assert.deepEqual(problems, []);
});

// GitHub's anchor for a heading: lower case, punctuation dropped, spaces to hyphens.
function anchor(heading) {
  return heading.trim().toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
}

test('every relative link of the documentation leads to a file and heading that exist', () => {
  const broken = [];
  for (const page of pages) {
    const text = fs.readFileSync(path.join(root, page), 'utf8').replace(/^```[\s\S]*?^```/gm, '');
    for (const [, target] of text.matchAll(/\]\(([^)\s]+)\)/g)) {
      if (/^[a-z]+:/.test(target)) continue;
      const [file, hash] = target.split('#');
      const resolved = file ? path.join(path.dirname(path.join(root, page)), file) : path.join(root, page);
      if (!fs.existsSync(resolved)) {
        broken.push(`${page}: ${target} (no such file)`);
        continue;
      }
      if (hash === undefined || !resolved.endsWith('.md')) continue;
      const headings = [...fs.readFileSync(resolved, 'utf8').matchAll(/^#+ (.*)$/gm)].map((m) => anchor(m[1]));
      if (!headings.includes(hash)) broken.push(`${page}: ${target} (no such heading)`);
    }
  }
  assert.deepEqual(broken, []);
});

// A switch that only the code knows of is a switch nobody uses: every LENTORA_* or ENGINE_*
// variable that a script, a test or the simulated camera reads from the environment has its row
// in the development guide.
test('every environment variable the code reads is named in CONTRIBUTING.md', () => {
  const listed = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard'],
    { cwd: root, encoding: 'utf8' });
  assert.equal(listed.status, 0, listed.stderr);
  const name = '((?:LENTORA|ENGINE)_[A-Z0-9_]+)';
  const reads = [
    new RegExp(`process\\.env(?:\\.|\\[['"])${name}`, 'g'), // JavaScript
    new RegExp(`getenv\\("${name}"`, 'g'), // C and C++
  ];
  const shellRead = new RegExp(`\\$\\{?${name}`, 'g');
  const found = new Map();
  for (const file of listed.stdout.split('\n').filter(Boolean)) {
    if (/(^|\/)node_modules\/|\.md$|package-lock\.json$/.test(file)) continue;
    const full = path.join(root, file);
    if (!fs.existsSync(full) || fs.statSync(full).isDirectory()) continue;
    const text = fs.readFileSync(full, 'utf8');
    const shell = /^#!.*\b(ba)?sh\b/.test(text);
    const patterns = shell ? [...reads, shellRead] : /\.(c|cc|h|js|mjs|ts)$/.test(file) ? reads : [];
    for (const pattern of patterns) {
      for (const m of text.matchAll(pattern)) if (!found.has(m[1])) found.set(m[1], file);
    }
  }
  assert.ok(found.has('LENTORA_SIM_CONFIG'), 'the scan finds the variables it should');
  const guide = fs.readFileSync(path.join(root, 'CONTRIBUTING.md'), 'utf8');
  const missing = [...found].filter(([variable]) => !guide.includes(`\`${variable}\``));
  assert.deepEqual(missing.map(([variable, file]) => `${variable} (read in ${file})`), []);
});
