// Every input the Address Library fuzzer keeps as a regression, replayed through the real
// plugin (its probe build) in the stand-in game: each file is installed as the game's
// Address Library and looked up as the plugin would, and what the plugin does must be
// what the checker's decoder says: the same offsets for the IDs the file holds, and for
// a file it refuses, or the first ID it cannot answer, the same fatal report.
//
// A regression input is one selector byte (bit 0: a format-0 file, named as the F4SE
// loader names one) followed by the file.

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "IddbRig.h"
#include "REL/IDDBFormat.h"

using namespace iddb_test;

namespace
{
	namespace iddb = REL::iddb;

	const REL::Version game(1, 15, 216, 0);
	constexpr const wchar_t* format0_name = L"version-1-15-216-0.bin";

	Bytes read_bytes(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	}

	struct Input
	{
		bool format0 = false;
		Bytes file;
	};

	Input input_of(const std::filesystem::path& path)
	{
		const auto bytes = read_bytes(path);
		Input input;
		if (!bytes.empty()) {
			input.format0 = (bytes[0] & 1) != 0;
			input.file.assign(bytes.begin() + 1, bytes.end());
		}
		return input;
	}

	// The IDs to look up: a few the decoder found, then one past them all.
	std::vector<std::uint64_t> ids_for(const iddb::Result<iddb::Database>& decoded)
	{
		if (!decoded) {
			return { 1 };
		}
		std::vector<std::uint64_t> ids;
		std::uint64_t highest = 0;
		const auto& db = decoded.value;
		if (db.format == 5) {
			for (std::uint64_t id = 0; id < db.direct.size() && ids.size() < 8; ++id) {
				if (db.direct[id] != 0) {
					ids.push_back(id);
				}
			}
			highest = db.direct.size();
		} else {
			for (const auto& entry : db.sorted) {
				if (ids.size() < 8) {
					ids.push_back(entry.id);
				}
				highest = std::max(highest, entry.id);
			}
		}
		ids.push_back(highest + 1 == 0 ? 0 : highest + 1);
		return ids;
	}

	std::filesystem::path regressions()
	{
		return std::filesystem::absolute(VH_IDDB_REGRESSIONS);
	}
}

// Argument: "<regression file>|<id>,<id>,..."
VH_SCENARIO(iddb_replay)
{
	const auto bar = argument.find(L'|');
	const auto input = input_of(std::filesystem::path(argument.substr(0, bar)));
	std::vector<std::uint64_t> ids;
	std::wstringstream list(argument.substr(bar + 1));
	for (std::wstring id; std::getline(list, id, L',');) {
		ids.push_back(std::stoull(id));
	}

	vh::test::HostOptions options;
	options.plugin = L"VarnhollowProbe.dll";
	options.address_library_bytes = input.file;
	if (input.format0) {
		options.loader_folder = L"F4SE";
		options.address_library_name = format0_name;
		// SFSE looks for its own file name only; the plugin's search is what is tested.
		options.require_address_library = false;
	}
	vh::test::StandInHost host(options);
	say("library", utf8((host.plugin_dir() / host.options().address_library_name).wstring()));
	if (!host.load_library()) {
		say("loaded", "0");
		return;
	}
	look_up(host.module(), ids);
}

namespace
{
	TEST(FuzzRegressions, ThePluginDoesWhatTheDecoderSays)
	{
		std::size_t replayed = 0;
		for (const auto& item : std::filesystem::directory_iterator(regressions())) {
			const auto name = item.path().filename().string();
			SCOPED_TRACE(name);
			const auto input = input_of(item.path());
			const auto decoded = iddb::decode(input.file, input.format0, game);
			const auto ids = ids_for(decoded);

			std::wstring argument = item.path().wstring() + L"|";
			for (std::size_t i = 0; i < ids.size(); ++i) {
				argument += (i == 0 ? L"" : L",") + std::to_wstring(ids[i]);
			}
			const auto child = vh::test::run_scenario("iddb_replay", argument);
			const auto facts = facts_of(child.output);
			const std::wstring library = widen(facts.first("library"));
			++replayed;

			// What the decoder says the plugin does: answers until the first ID it cannot,
			// or the report for the file itself.
			std::optional<std::wstring> report;
			if (!decoded) {
				const bool wide = decoded.error == iddb::Error::read_failed || decoded.error == iddb::Error::invalid_file;
				const auto narrow = iddb::report(decoded.error, iddb::ReportFields<char>{ .format = decoded.value.format,
																	.expected = game,
																	.actual = decoded.value.version });
				report = wide ? iddb::report(decoded.error, iddb::ReportFields<wchar_t>{ .path = library }) : widen(narrow);
			}
			std::size_t answered = 0;
			for (const auto id : ids) {
				if (report) {
					break;
				}
				const auto found = decoded.value.offset(id);
				if (!found) {
					report = widen(
						iddb::report(found.error, iddb::ReportFields<char>{ .expected = game, .id = id }));
					break;
				}
				ASSERT_TRUE(facts.offsets.contains(id)) << id << "\n" << child.output;
				EXPECT_EQ(facts.offsets.at(id), found.value) << id;
				++answered;
			}
			EXPECT_EQ(facts.offsets.size(), answered) << child.output;

			if (!report) {
				EXPECT_EQ(child.exit_code, 0u) << child.output;
				EXPECT_TRUE(child.boxes.empty());
				continue;
			}
			EXPECT_EQ(child.exit_code, 1u) << child.output;
			ASSERT_EQ(child.boxes.size(), 1u) << child.output;
			BoxText box;
			ASSERT_TRUE(split_box(child.boxes.front().text, box)) << utf8(child.boxes.front().text);
			EXPECT_EQ(box.file, L"REL/IDDB/IDDB.cpp");
			EXPECT_EQ(utf8(box.message), utf8(*report));
		}
		EXPECT_GT(replayed, 0u) << regressions();
	}
}
