/*
 * Lets a child process report what the plugin answered, and lets its parent read that back. In the
 * child, look_up calls the probe's lookup for each ID and prints the answers through say_lookup,
 * while say prints other facts. In the parent, facts_of parses the same lines from the captured
 * output, so the printed layout and the parser must change together.
 */
#include "IddbRig.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace iddb_test
{
	namespace
	{
		// Stand-in objects under IDs of their own: small, large and far apart, so that
		// every packed code and the format-5 table's gaps are exercised.
		alignas(16) const std::uint8_t objects[0x100]{ 1 };
		const vh::test::GameId id_1{ 1, &objects[0x00] };
		const vh::test::GameId id_2{ 2, &objects[0x08] };
		const vh::test::GameId id_3{ 3, &objects[0x10] };
		// ID 4 has to stay free, since unregistered_id in the header relies on it.
		const vh::test::GameId id_1000{ 1000, &objects[0x28] };
		const vh::test::GameId id_65536{ 65536, &objects[0x40] };
		// Lies below ID 65536 (0x38 against 0x40), so offsets do not simply rise with the IDs.
		const vh::test::GameId id_70000{ 70000, &objects[0x38] };
		const vh::test::GameId id_300000{ 300000, &objects[0xF8] };
	}

	std::string utf8(const std::wstring& text)
	{
		// The conversion call treats a length of zero as an error, so empty text returns early.
		if (text.empty()) {
			return {};
		}
		// With an explicit length the size counts no terminator, so the string is exactly as long
		// as its text.
		const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
		std::string out(static_cast<std::size_t>(size), '\0');
		::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
		return out;
	}

	std::wstring widen(const std::string& text)
	{
		if (text.empty()) {
			return {};
		}
		const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
		std::wstring out(static_cast<std::size_t>(size), L'\0');
		::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
		return out;
	}

	std::vector<vh::test::AddressEntry> registered()
	{
		return vh::test::game_entries();
	}

	Bytes bytes_of(const std::vector<vh::test::AddressEntry>& entries, int format)
	{
		switch (format) {
		case 0:
			return vh::test::write_v0(entries);
		case 5:
			return vh::test::write_v5(entries);
		default:
			return vh::test::write_v2(entries, vh::test::game_version, format);
		}
	}

	void say(const char* key, const std::string& value)
	{
		std::printf("%s %s\n", key, value.c_str());
		std::fflush(stdout);
	}

	void say_lookup(const char* key, std::uint64_t id, std::uint64_t offset)
	{
		std::printf("%s %llu %llu\n", key, static_cast<unsigned long long>(id), static_cast<unsigned long long>(offset));
		std::fflush(stdout);
	}

	void look_up(HMODULE module, const std::vector<std::uint64_t>& ids, const char* key)
	{
		const auto offset = probe<offset_function>(module, "VarnhollowProbe_Offset");
		for (const auto id : ids) {
			// Printed before the next lookup, so earlier answers survive if that one ends the
			// process.
			say_lookup(key, id, offset(id));
		}
	}

	std::string ChildFacts::first(const std::string& key) const
	{
		const auto it = values.find(key);
		return it == values.end() || it->second.empty() ? std::string("<none>") : it->second.front();
	}

	ChildFacts facts_of(const std::string& output, const char* offset_key)
	{
		ChildFacts facts;
		std::istringstream in(output);
		for (std::string line; std::getline(in, line);) {
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			// Only the first space separates, so a value such as a path may hold spaces; lines
			// without one are ignored.
			const auto space = line.find(' ');
			if (space == line.npos) {
				continue;
			}
			const std::string key = line.substr(0, space);
			const std::string value = line.substr(space + 1);
			facts.values[key].push_back(value);
			if (key == offset_key) {
				std::istringstream numbers(value);
				unsigned long long id = 0;
				unsigned long long offset = 0;
				if (numbers >> id >> offset) {
					// A repeated ID keeps its last offset, while values keeps every line in order.
					facts.offsets[id] = offset;
				}
			}
		}
		return facts;
	}

	bool split_box(const std::wstring& text, BoxText& out)
	{
		// [\s\S] also matches line breaks, so a message may span several lines.
		static const std::wregex shape(LR"(^([^()]+)\((\d+)\): ([\s\S]*)$)");
		std::wsmatch match;
		if (!std::regex_match(text, match, shape)) {
			return false;
		}
		out.file = match[1];
		out.line = std::stoi(match[2]);
		out.message = match[3];
		return true;
	}
}
