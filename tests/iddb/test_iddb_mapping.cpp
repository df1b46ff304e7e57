// The shared table: packed files are unpacked once per game version into the named
// mapping "COMMONLIB_IDDB_OFFSETS_1_15_216_0" as sorted 16-byte {id, offset} entries;
// any later module (a second copy of the plugin, or another plugin that made the
// mapping first) uses that table as it is, without reading the entries of its own
// file. Each case runs in a child process, which takes its mapping with it when it ends.

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "IddbRig.h"

using namespace iddb_test;

namespace
{
	using Entries = std::vector<vh::test::AddressEntry>;

	vh::test::HostOptions probe_with(Bytes bytes)
	{
		vh::test::HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		options.address_library_bytes = std::move(bytes);
		return options;
	}

	Entries sorted_registry()
	{
		auto entries = registered();
		std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
		return entries;
	}

	// A packed file whose header is whole but whose entries are spoiled (every byte an
	// ID code of 8): any module that reads it past the header ends with a report.
	Bytes header_only()
	{
		auto file = vh::test::write_v2(registered());
		std::fill(file.begin() + static_cast<std::ptrdiff_t>(vh::test::packed_entries_start(file)), file.end(), 0x08);
		return file;
	}

	std::vector<std::uint64_t> registered_ids()
	{
		std::vector<std::uint64_t> ids;
		for (const auto& entry : registered()) {
			ids.push_back(entry.id);
		}
		return ids;
	}

	// Makes the mapping the way another module would: paging-file backed, sorted
	// 16-byte entries, each offset moved by `shift` so that its answers are told apart
	// from the file's. The handle stays open until the process ends.
	void make_mapping(std::uint64_t shift)
	{
		const auto entries = sorted_registry();
		const DWORD size = static_cast<DWORD>(entries.size() * 16);
		const HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, mapping_name);
		auto view = static_cast<std::uint64_t*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size));
		for (const auto& entry : entries) {
			*view++ = entry.id;
			*view++ = entry.offset + shift;
		}
	}

	void say_view(HMODULE module, const char* key)
	{
		std::uint64_t size = 0;
		bool created = false;
		probe<view_function>(module, "VarnhollowProbe_IDDBView")(&size, &created);
		say(key, std::to_string(created ? 1 : 0) + " " + std::to_string(size));
	}

	void expect_registry_offsets(const ChildFacts& facts, std::uint64_t shift, const std::string& output)
	{
		const auto entries = registered();
		ASSERT_EQ(facts.offsets.size(), entries.size()) << output;
		for (const auto& entry : entries) {
			EXPECT_EQ(facts.offsets.at(entry.id), entry.offset + shift) << entry.id;
		}
	}
}

VH_SCENARIO(iddb_mapping_layout)
{
	// Entries in a shuffled order: the table must come out sorted all the same.
	auto entries = registered();
	std::shuffle(entries.begin(), entries.end(), std::mt19937(7));
	vh::test::StandInHost host(probe_with(vh::test::write_v2(entries)));
	host.load();
	look_up(host.module(), registered_ids());
	say_view(host.module(), "view");

	const HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, mapping_name);
	say("opened", mapping != nullptr ? "1" : "0");
	const auto view = static_cast<const std::uint64_t*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
	for (std::size_t i = 0; i < entries.size(); ++i) {
		say_lookup("entry", view[2 * i], view[2 * i + 1]);
	}
	MEMORY_BASIC_INFORMATION region{};
	::VirtualQuery(view, &region, sizeof(region));
	say("region", std::to_string(region.RegionSize));
}

VH_SCENARIO(iddb_second_module)
{
	vh::test::StandInHost first(probe_with(vh::test::write_v2(registered())));
	first.load();
	look_up(first.module(), registered_ids(), "first");
	say_view(first.module(), "first_view");

	// A second plugin in another game folder, a real copy (a module of its own, not
	// the first one again), beside a file it would fail on if it read the entries.
	const auto plugins = vh::test::fresh_dir(L"vh-second") / L"Data" / L"SFSE" / L"Plugins";
	std::filesystem::create_directories(plugins);
	std::filesystem::copy_file(vh::test::bin_dir() / L"VarnhollowProbe.dll", plugins / L"VarnhollowProbe.dll");
	const auto file = header_only();
	vh::test::write_file(plugins / file_name, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
	const HMODULE second = ::LoadLibraryW((plugins / L"VarnhollowProbe.dll").c_str());
	vh::test::redirect_message_boxes(second);
	say("distinct", second != nullptr && second != first.module() ? "1" : "0");

	look_up(second, registered_ids(), "offset");
	say_view(second, "second_view");
}

VH_SCENARIO(iddb_premade_mapping)
{
	make_mapping(0x10);
	vh::test::StandInHost host(probe_with(header_only()));
	host.load();
	look_up(host.module(), registered_ids());
	say_view(host.module(), "view");
}

VH_SCENARIO(iddb_fill_lock)
{
	// Hold the lock as a module that is still filling the table would.
	const HANDLE lock = ::CreateMutexA(nullptr, TRUE, fill_lock_name);
	vh::test::StandInHost host(probe_with(header_only()));
	host.load();
	const auto offset = probe<offset_function>(host.module(), "VarnhollowProbe_Offset");

	const auto ids = registered_ids();
	std::vector<std::uint64_t> answers(ids.size());
	std::atomic<std::size_t> answered{ 0 };
	std::thread reader([&] {
		for (std::size_t i = 0; i < ids.size(); ++i) {
			answers[i] = offset(ids[i]);
			++answered;
		}
	});
	::Sleep(500);
	say("answers_before_release", std::to_string(answered.load()));

	// Now fill it, let go, and the waiting module finds the complete table.
	make_mapping(0x20);
	::ReleaseMutex(lock);
	reader.join();
	for (std::size_t i = 0; i < ids.size(); ++i) {
		say_lookup("offset", ids[i], answers[i]);
	}
	say_view(host.module(), "view");
}

VH_SCENARIO(iddb_concurrent_first_use)
{
	vh::test::StandInHost host(probe_with(vh::test::write_v2(registered())));
	host.load();
	const auto offset = probe<offset_function>(host.module(), "VarnhollowProbe_Offset");
	const auto ids = registered_ids();

	// Every thread's first call may be the one that builds the module and database.
	constexpr int threads = 8;
	std::atomic<bool> go{ false };
	std::vector<std::vector<std::uint64_t>> answers(threads, std::vector<std::uint64_t>(ids.size()));
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t) {
		workers.emplace_back([&, t] {
			while (!go.load()) {
			}
			for (std::size_t i = 0; i < ids.size(); ++i) {
				answers[t][i] = offset(ids[(i + t) % ids.size()]);
			}
		});
	}
	go = true;
	for (auto& worker : workers) {
		worker.join();
	}
	for (int t = 0; t < threads; ++t) {
		for (std::size_t i = 0; i < ids.size(); ++i) {
			say_lookup(("thread" + std::to_string(t)).c_str(), ids[(i + t) % ids.size()], answers[t][i]);
		}
	}
}

namespace
{
	TEST(SharedTable, IsTheSortedSixteenByteEntriesUnderTheVersionName)
	{
		const auto child = vh::test::run_scenario("iddb_mapping_layout");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		const auto facts = facts_of(child.output);
		expect_registry_offsets(facts, 0, child.output);

		const auto entries = sorted_registry();
		EXPECT_EQ(facts.first("view"), "1 " + std::to_string(entries.size() * 16));
		EXPECT_EQ(facts.first("opened"), "1");
		const auto& lines = facts.values.at("entry");
		ASSERT_EQ(lines.size(), entries.size());
		for (std::size_t i = 0; i < entries.size(); ++i) {
			EXPECT_EQ(lines[i], std::to_string(entries[i].id) + " " + std::to_string(entries[i].offset)) << i;
		}
		EXPECT_GE(std::stoull(facts.first("region")), entries.size() * 16);
	}

	TEST(SharedTable, SecondModuleUsesItWithoutReadingItsFile)
	{
		const auto child = vh::test::run_scenario("iddb_second_module");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		EXPECT_TRUE(child.boxes.empty());
		const auto facts = facts_of(child.output);
		EXPECT_EQ(facts.first("distinct"), "1");
		expect_registry_offsets(facts, 0, child.output);
		EXPECT_EQ(facts.values.at("first"), facts.values.at("offset"));

		const std::string size = std::to_string(registered().size() * 16);
		EXPECT_EQ(facts.first("first_view"), "1 " + size);
		EXPECT_EQ(facts.first("second_view"), "0 " + size);
	}

	TEST(SharedTable, MadeByAnotherModuleFirstIsUsedAsItIs)
	{
		const auto child = vh::test::run_scenario("iddb_premade_mapping");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		const auto facts = facts_of(child.output);
		expect_registry_offsets(facts, 0x10, child.output);
		EXPECT_EQ(facts.first("view"), "0 " + std::to_string(registered().size() * 16));
	}

	TEST(SharedTable, ModuleWaitsWhileAnotherFillsIt)
	{
		const auto child = vh::test::run_scenario("iddb_fill_lock");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		const auto facts = facts_of(child.output);
		EXPECT_EQ(facts.first("answers_before_release"), "0");
		expect_registry_offsets(facts, 0x20, child.output);
		EXPECT_EQ(facts.first("view"), "0 " + std::to_string(registered().size() * 16));
	}

	TEST(SharedTable, ConcurrentFirstLookupsAllGetTheTable)
	{
		const auto child = vh::test::run_scenario("iddb_concurrent_first_use");
		ASSERT_EQ(child.exit_code, 0u) << child.output;
		for (int t = 0; t < 8; ++t) {
			const std::string key = "thread" + std::to_string(t);
			const auto facts = facts_of(child.output, key.c_str());
			expect_registry_offsets(facts, 0, child.output);
		}
	}
}

// ---- a second game process whose file has another format ----------------------------------

namespace
{
	constexpr const wchar_t* table_ready = L"vh_iddb_other_process_ready";
	constexpr const wchar_t* table_release = L"vh_iddb_other_process_release";
	constexpr std::uint64_t other_shift = 0x10;
	constexpr const char* made_from_another_format =
		"it cannot be opened as this file's format needs it (Windows error 5, access denied): it was made from a file of "
		"another format";

	// The registry's entries with every offset moved, so that answers from the other
	// process's table are told apart from the file's.
	Entries shifted_registry()
	{
		auto entries = registered();
		for (auto& entry : entries) {
			entry.offset += other_shift;
		}
		return entries;
	}
}

// The other game process: it holds the table of the version's name as its own plugin made
// it from a file of the format given (2: the unpacked entries in the paging file; 5: the
// file itself, mapped read-only), says so, and keeps it until told to let go.
VH_SCENARIO(iddb_other_process_holds_table)
{
	HANDLE mapping = nullptr;
	if (argument == L"5") {
		const auto file = vh::test::fresh_dir(L"vh-other-game") / file_name;
		const auto bytes = vh::test::write_v5(shifted_registry());
		vh::test::write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
		const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_READONLY, nullptr);
		mapping = ::CreateFileMappingA(handle, nullptr, PAGE_READONLY, 0, 0, mapping_name);
	} else {
		make_mapping(other_shift);
		mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, mapping_name);
	}
	say("holding", mapping != nullptr ? "1" : "0");
	const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, table_release);
	::SetEvent(::CreateEventW(nullptr, TRUE, FALSE, table_ready));
	::WaitForSingleObject(release, 60'000);
}

// This game process, with a file of the format given.
VH_SCENARIO(iddb_beside_another_process)
{
	vh::test::StandInHost host(probe_with(argument == L"5" ? vh::test::write_v5(registered()) : vh::test::write_v2(registered())));
	host.load();
	look_up(host.module(), registered_ids());
}

struct OtherProcessCase
{
	const char* name;
	const wchar_t* theirs;   // the other process's file format
	const wchar_t* ours;
	bool shared;             // the table is theirs, used as it is
	const char* why;         // the warning's reason, when it is not
};

class SharedTableOfAnotherProcess : public testing::TestWithParam<OtherProcessCase>
{};

TEST_P(SharedTableOfAnotherProcess, FitsAndIsUsedOrAPrivateTableStandsIn)
{
	const auto& c = GetParam();
	const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, table_ready);
	const HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, table_release);
	ASSERT_TRUE(::ResetEvent(ready) && ::ResetEvent(release));

	// The other game process runs beside this one's for as long as the check takes.
	vh::test::ChildResult other;
	std::thread holder([&] { other = vh::test::run_scenario("iddb_other_process_holds_table", c.theirs); });
	const DWORD waited = ::WaitForSingleObject(ready, 60'000);
	vh::test::ChildResult ours;
	if (waited == WAIT_OBJECT_0) {
		ours = vh::test::run_scenario("iddb_beside_another_process", c.ours);
	}
	::SetEvent(release);
	holder.join();
	::CloseHandle(ready);
	::CloseHandle(release);
	ASSERT_EQ(waited, WAIT_OBJECT_0) << other.output;
	ASSERT_NE(other.output.find("holding 1"), std::string::npos) << other.output;

	// The game never ends for a table another process made.
	ASSERT_EQ(ours.exit_code, 0u) << ours.output;
	EXPECT_TRUE(ours.boxes.empty());
	expect_registry_offsets(facts_of(ours.output), c.shared ? other_shift : 0, ours.output);
	std::vector<std::string> warnings;
	for (const auto& line : ours.log) {
		if (line.find("[W] ") != std::string::npos) {
			warnings.push_back(line.substr(line.find("[W] ") + 4));
		}
	}
	if (c.shared) {
		EXPECT_TRUE(warnings.empty()) << testing::PrintToString(warnings);
		return;
	}
	ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(ours.log);
	const std::string head = std::string("Address Library: the shared table ") + mapping_name +
	                         " does not fit versionlib-1-15-216-0.bin: ";
	EXPECT_TRUE(warnings.front().starts_with(head + c.why)) << warnings.front();
	EXPECT_TRUE(warnings.front().ends_with(". Another game process, or a plugin with another Address Library file, made "
										   "it; Varnhollow reads its own copy of the file instead"))
		<< warnings.front();
}

INSTANTIATE_TEST_SUITE_P(Formats, SharedTableOfAnotherProcess,
	testing::Values(OtherProcessCase{ "packed_beside_packed", L"2", L"2", true, "" },
		OtherProcessCase{ "packed_beside_direct", L"5", L"2", false, made_from_another_format },
		OtherProcessCase{ "direct_beside_packed", L"2", L"5", false, made_from_another_format },
		OtherProcessCase{ "direct_beside_another_direct_file", L"5", L"5", false, "it does not hold this file's bytes" }),
	[](const testing::TestParamInfo<OtherProcessCase>& info) { return std::string(info.param.name); });
