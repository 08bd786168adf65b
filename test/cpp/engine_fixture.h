// Shared fixture of the engine tests: the simulated camera's scenario and trace, frame capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lcam/camera_manager.h"

namespace enginetest {

// A parsed JSON value of one trace line.
struct Json {
	enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
	bool boolean = false;
	double number = 0;
	std::string string;
	std::vector<Json> array;
	std::vector<std::pair<std::string, Json>> object;

	const Json *find(const std::string &key) const
	{
		for (const auto &[name, value] : object)
			if (name == key)
				return &value;
		return nullptr;
	}
	bool has(const std::string &key) const { return find(key) != nullptr; }
	const Json &operator[](const std::string &key) const
	{
		static const Json null;
		const Json *value = find(key);
		return value ? *value : null;
	}
	const Json &operator[](size_t index) const
	{
		static const Json null;
		return index < array.size() ? array[index] : null;
	}
	std::string str() const { return string; }
	double num() const { return number; }
};

class JsonReader
{
public:
	explicit JsonReader(const std::string &text) : text_(text) {}

	bool read(Json *out)
	{
		if (!value(out))
			return false;
		space();
		return pos_ == text_.size();
	}

private:
	void space()
	{
		while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
			++pos_;
	}
	bool literal(const char *word)
	{
		size_t n = std::char_traits<char>::length(word);
		if (text_.compare(pos_, n, word) != 0)
			return false;
		pos_ += n;
		return true;
	}
	bool stringValue(std::string *out)
	{
		if (text_[pos_] != '"')
			return false;
		++pos_;
		while (pos_ < text_.size() && text_[pos_] != '"') {
			char c = text_[pos_++];
			if (c == '\\' && pos_ < text_.size()) {
				char e = text_[pos_++];
				switch (e) {
				case 'n': c = '\n'; break;
				case 't': c = '\t'; break;
				case 'r': c = '\r'; break;
				case 'b': c = '\b'; break;
				case 'f': c = '\f'; break;
				case 'u': {
					unsigned code = std::stoul(text_.substr(pos_, 4), nullptr, 16);
					pos_ += 4;
					c = code < 0x80 ? static_cast<char>(code) : '?';
					break;
				}
				default: c = e;
				}
			}
			out->push_back(c);
		}
		if (pos_ >= text_.size())
			return false;
		++pos_;
		return true;
	}
	bool value(Json *out)
	{
		space();
		if (pos_ >= text_.size())
			return false;
		char c = text_[pos_];
		if (c == '{') {
			out->type = Json::Type::Object;
			++pos_;
			space();
			if (text_[pos_] == '}') {
				++pos_;
				return true;
			}
			for (;;) {
				space();
				std::string key;
				if (!stringValue(&key))
					return false;
				space();
				if (text_[pos_++] != ':')
					return false;
				Json member;
				if (!value(&member))
					return false;
				out->object.emplace_back(std::move(key), std::move(member));
				space();
				if (text_[pos_] == ',') {
					++pos_;
					continue;
				}
				return text_[pos_++] == '}';
			}
		}
		if (c == '[') {
			out->type = Json::Type::Array;
			++pos_;
			space();
			if (text_[pos_] == ']') {
				++pos_;
				return true;
			}
			for (;;) {
				Json item;
				if (!value(&item))
					return false;
				out->array.push_back(std::move(item));
				space();
				if (text_[pos_] == ',') {
					++pos_;
					continue;
				}
				return text_[pos_++] == ']';
			}
		}
		if (c == '"') {
			out->type = Json::Type::String;
			return stringValue(&out->string);
		}
		if (literal("true")) {
			out->type = Json::Type::Bool;
			out->boolean = true;
			return true;
		}
		if (literal("false")) {
			out->type = Json::Type::Bool;
			return true;
		}
		if (literal("null"))
			return true;
		size_t used = 0;
		out->type = Json::Type::Number;
		out->number = std::stod(text_.substr(pos_), &used);
		pos_ += used;
		return used > 0;
	}

	const std::string &text_;
	size_t pos_ = 0;
};

inline std::vector<Json> readTrace(const std::string &path)
{
	std::vector<Json> events;
	std::ifstream file(path);
	std::string line;
	while (std::getline(file, line)) {
		if (line.empty())
			continue;
		Json event;
		JsonReader reader(line);
		if (reader.read(&event))
			events.push_back(std::move(event));
		else
			ADD_FAILURE() << "unreadable trace line: " << line;
	}
	return events;
}

// Sets the simulated camera's scenario and trace file for one test. The simulation reads both
// when a camera manager starts, so every engine of the test must be created after this and
// gone before the next test begins (the shared manager then goes with them).
class SimTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char name[] = "/tmp/lcam-engine-trace-XXXXXX";
		int fd = mkstemp(name);
		ASSERT_GE(fd, 0);
		close(fd);
		tracePath_ = name;
		setenv("LENTORA_SIM_TRACE", tracePath_.c_str(), 1);
		unsetenv("LENTORA_SIM_CONFIG");
	}

	void TearDown() override
	{
		unsetenv("LENTORA_SIM_CONFIG");
		unsetenv("LENTORA_SIM_TRACE");
		// ENGINE_TEST_KEEP_TRACE=1 keeps the trace files for a look at what the camera saw.
		if (std::getenv("ENGINE_TEST_KEEP_TRACE"))
			std::cout << "trace kept in " << tracePath_ << std::endl;
		else
			std::remove(tracePath_.c_str());
	}

	void scenario(const std::string &json) { setenv("LENTORA_SIM_CONFIG", json.c_str(), 1); }

	std::vector<Json> trace() const { return readTrace(tracePath_); }

	std::vector<Json> events(const std::string &kind) const
	{
		std::vector<Json> found;
		for (Json &event : trace())
			if (event["event"].str() == kind)
				found.push_back(std::move(event));
		return found;
	}

	std::string tracePath_;
};

// One frame as a test keeps it: Rgb bytes are copied inside the callback, Jpeg bytes are held.
struct CapturedFrame {
	lcam::StreamType type;
	uint64_t timestamp;
	uint32_t sequence;
	std::vector<uint8_t> bytes;
	std::shared_ptr<std::vector<uint8_t>> holder;
	bool holderEmpty;
	const uint8_t *data;
	std::thread::id thread;
};

// Collects frames from both callback threads and lets the test wait for a number of them.
class FrameSink
{
public:
	lcam::FrameCallback callback()
	{
		return [this](lcam::StreamType type, const lcam::Frame &frame) {
			CapturedFrame captured{ type,
						frame.timestamp,
						frame.sequence,
						{},
						frame.holder,
						!frame.holder,
						frame.data,
						std::this_thread::get_id() };
			if (type == lcam::StreamType::Rgb && keepRgb_)
				captured.bytes.assign(frame.data, frame.data + frame.size);
			else
				captured.bytes.resize(frame.size);
			if (frame.holder)
				captured.bytes.assign(frame.data, frame.data + frame.size);
			{
				std::lock_guard<std::mutex> lock(mutex_);
				frames_.push_back(std::move(captured));
			}
			cv_.notify_all();
		};
	}

	lcam::ErrorCallback errorCallback()
	{
		return [this](const std::string &message) {
			std::lock_guard<std::mutex> lock(mutex_);
			errors_.push_back(message);
		};
	}

	// Waits until count frames of the type have arrived; the deadline is only a way out for a
	// broken engine, tests end on the frame count.
	bool waitFor(lcam::StreamType type, size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return cv_.wait_for(lock, std::chrono::seconds(20),
				    [&] { return countLocked(type) >= count; });
	}

	std::vector<CapturedFrame> frames(lcam::StreamType type)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::vector<CapturedFrame> out;
		for (const CapturedFrame &frame : frames_)
			if (frame.type == type)
				out.push_back(frame);
		return out;
	}

	std::vector<CapturedFrame> all()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}

	std::vector<std::string> errors()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return errors_;
	}

	void keepRgb(bool keep) { keepRgb_ = keep; }

private:
	size_t countLocked(lcam::StreamType type) const
	{
		size_t n = 0;
		for (const CapturedFrame &frame : frames_)
			n += frame.type == type;
		return n;
	}

	std::mutex mutex_;
	std::condition_variable cv_;
	std::vector<CapturedFrame> frames_;
	std::vector<std::string> errors_;
	bool keepRgb_ = true;
};

// The simulated camera's picture with neutral controls, as packed RGB888 (B, G, R per pixel).
inline std::vector<uint8_t> expectedRgb(uint32_t width, uint32_t height, uint32_t sequence)
{
	std::vector<uint8_t> out(size_t(width) * height * 3);
	uint8_t *p = out.data();
	for (uint32_t y = 0; y < height; ++y) {
		for (uint32_t x = 0; x < width; ++x) {
			*p++ = static_cast<uint8_t>((x + y) / 2);
			*p++ = static_cast<uint8_t>(y + 2 * sequence);
			*p++ = static_cast<uint8_t>(x + 4 * sequence);
		}
	}
	return out;
}

inline lcam::CameraConfig streamsConfig(std::vector<lcam::StreamConfig> streams)
{
	lcam::CameraConfig config;
	config.streams = std::move(streams);
	return config;
}

} // namespace enginetest
