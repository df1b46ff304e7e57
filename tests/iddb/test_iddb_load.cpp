// Finding, checking and reading the Address Library file, each case in a child process
// of its own (the database is built once per process, and a fatal report ends it):
// the loader folder and file-name rules, formats 0, 1, 2 and 5, the version check, and
// every report a broken or missing file gets.

#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "IddbRig.h"
#include "Log.h"

using namespace iddb_test;
using vh::test::HostOptions;

namespace
{
	using Entries = std::vector<vh::test::AddressEntry>;

	// Holds only the entries of a packed file; the cases that use it put a header with a count of
	// 4 in front through write_packed. They expect answers for IDs 100, 101, 104 and 106, and a
	// report for 105, a gap, and for 107, past the last entry. ID 106 gives 0x1020, less than the
	// 0x1040 of ID 104, so offsets need not rise with the IDs.
	const Bytes worked_example{ 0x76, 0x64, 0x00, 0x00, 0x10, 0x00, 0x00, 0x91, 0xA2, 0x05, 0x03, 0x43, 0x02, 0x20, 0x00 };

	// The starting point for the options of every case. The cases that want no generated file pass
	// -1, either because a missing file is the point or because their prepare step puts something
	// of its own in that place.
	HostOptions probe_host(int format = 2)
	{
		HostOptions options;
		options.plugin = L"VarnhollowProbe.dll";
		options.address_library_format = format;
		// These cases test the plugin's own search for the file, which SFSE's check
		// would cut short.
		options.require_address_library = false;
		return options;
	}

	// Given bytes decide what the plugin reads, whatever format the options name:
	// direct_version_high_bits_ignored passes format-5 bytes with the default options of format 2
	// and expects format 5 to be reported.
	HostOptions with_bytes(Bytes bytes, HostOptions options = probe_host())
	{
		options.address_library_bytes = std::move(bytes);
		return options;
	}

	// Changes only the folder and the file name and keeps the rest of the options, so it can wrap
	// either probe_host or with_bytes. The options come last and have no default, so each caller
	// states which file it means.
	HostOptions in_loader(std::wstring folder, std::wstring file, HostOptions options)
	{
		options.loader_folder = std::move(folder);
		options.address_library_name = std::move(file);
		return options;
	}

	// A whole, valid file of the registered entries. The damaged-file cases start from it and
	// spoil one thing, so that the report they get can only come from that one change.
	Bytes registry_file(int format = 2) { return bytes_of(registered(), format); }

	// One row of the table, shared by both sides of a test: the child uses options, prepare and
	// lookups, and the parent uses the expectations. The defaults describe a format-2 file under
	// SFSE that loads, so a row names only what differs. Rows use designated initializers, which
	// must follow the order of declaration here; moving a field means reordering the rows that set
	// it.
	struct LoadCase
	{
		// Serves as the test's name in GoogleTest and as the argument by which the child finds its
		// row again. It must therefore be unique and hold only letters, digits and underscores.
		const char* name;
		// A function rather than a ready value, so that the file's bytes are built only in the
		// child that runs the case, not for every row whenever the table is made. Being a plain
		// function pointer, it takes only lambdas without captures.
		HostOptions (*options)();
		// Runs in the child once the game folder exists, before the plugin loads.
		void (*prepare)(const std::filesystem::path& plugin_dir) = nullptr;
		// IDs looked up in order; none given: every registered ID.
		std::vector<std::uint64_t> lookups = {};

		// What is expected. No fatal text: the file loads and every lookup answers,
		// with `offsets` (when given) or the registry's. A fatal text may hold {path}
		// (the file's full path) and {error} (a system error code).
		std::string fatal = {};
		// The number the plugin reports for its loader: the rows use 1 for SKSE, 2 for F4SE and 3
		// for SFSE. It is compared only when the file is expected to load.
		std::int32_t loader = 3;
		// Like the loader number, compared only when no fatal text is expected.
		std::int32_t format = 2;
		// Joined to the child's plugin folder to give the expected path. It also fills {path} in a
		// fatal text, so a failing row whose file has another name must set it too.
		std::wstring file = file_name;
		// Pairs rather than a map, because one ID may be listed twice with different offsets;
		// either answer is then accepted. In a row with a fatal text, these are the lookups that
		// must answer before the report ends the child.
		std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets = {};
	};

	// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the
	// namespace of LoadCase. Without it, a failure would print the struct as raw bytes.
	void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

	// The table is a local static, built on the first call, so it is ready whether the first
	// caller is the test registration, which may run during static initialization, or a scenario
	// in a child. References into it stay valid until the process ends.
	const std::vector<LoadCase>& load_cases()
	{
		static const std::vector<LoadCase> cases{
			// Loader folder and file name.
			{ .name = "sfse_format_2", .options = [] { return probe_host(2); } },
			{ .name = "sfse_format_1", .options = [] { return probe_host(1); }, .format = 1 },
			{ .name = "sfse_format_5", .options = [] { return probe_host(5); }, .format = 5 },
			{ .name = "skse_versionlib",
				.options = [] { return in_loader(L"SKSE", file_name, probe_host(2)); },
				.loader = 1 },
			{ .name = "skse_version_reads_its_format_field",
				.options = [] { return in_loader(L"SKSE", L"version-1-15-216-0.bin", probe_host(1)); },
				.loader = 1,
				.format = 1,
				.file = L"version-1-15-216-0.bin" },
			{ .name = "skse_prefers_versionlib",
				.options = [] { return in_loader(L"SKSE", file_name, probe_host(5)); },
				.prepare =
					[](const std::filesystem::path& dir) {
						// The decoy has the other name that SKSE accepts, and its content is no
						// valid file. If the plugin chose it, the case would end with a report
						// instead of giving format 5.
						vh::test::write_file(dir / L"version-1-15-216-0.bin", "not an Address Library");
					},
				.loader = 1,
				.format = 5 },
			{ .name = "f4se_version_is_format_0",
				.options = [] { return in_loader(L"F4SE", L"version-1-15-216-0.bin", probe_host(0)); },
				.loader = 2,
				.format = 0,
				.file = L"version-1-15-216-0.bin" },
			{ .name = "f4se_never_tries_versionlib",
				.options = [] { return in_loader(L"F4SE", file_name, probe_host(2)); },
				.fatal = "Failed to determine Address Library path!\nLoader: F4SE" },
			{ .name = "lower_case_sfse",
				.options = [] { return in_loader(L"sfse", file_name, probe_host(2)); },
				.fatal = "Failed to determine Address Library loader!" },
			{ .name = "other_loader",
				.options = [] { return in_loader(L"OBSE", file_name, probe_host(2)); },
				.fatal = "Failed to determine Address Library loader!" },
			{ .name = "no_file",
				.options = [] { return probe_host(-1); },
				.fatal = "Failed to determine Address Library path!\nLoader: SFSE" },
			{ .name = "other_game_version_only",
				.options = [] { return in_loader(L"SFSE", L"versionlib-1-15-215-0.bin", probe_host(2)); },
				.fatal = "Failed to determine Address Library path!\nLoader: SFSE" },
			{ .name = "held_by_another_program",
				.options = [] { return probe_host(2); },
				.prepare =
					[](const std::filesystem::path& dir) {
						// A download still being written, or a tool that opened it and shares nothing.
						::CreateFileW((dir / file_name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
					},
				.fatal = "Failed to open Address Library file!\nPath: {path}\nAnother program holds the file open: close "
						 "that program, then start the game again." },
			{ .name = "count_that_no_file_of_its_size_holds",
				.options = [] { return probe_host(-1); },
				.prepare =
					[](const std::filesystem::path& dir) {
						// 2^31 - 1 entries promised, in a file of 2.25 GB of zero bytes (each a full
						// 17-byte entry), which holds about 142 million: a damaged header.
						const auto header = vh::test::write_packed({ .address_count = 0x7FFFFFFF }, {});
						const auto path = dir / file_name;
						// The header has to be written first: the file is then opened again with
						// OPEN_EXISTING and lengthened, which leaves the header's bytes in place.
						vh::test::write_file(path,
							std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
						const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
						LARGE_INTEGER size{};
						// This is 2,415,919,104 bytes against 2,147,483,647 promised entries, so
						// there is more than one byte for each entry. Comparing the count with the
						// file's size in bytes alone would therefore not refuse this file, unlike
						// the one in packed_count_of_int32_max. The size is also beyond a signed
						// 32-bit number.
						size.QuadPart = 0x90000000LL;
						::SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
						::SetEndOfFile(file);
						::CloseHandle(file);
					},
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "folder_named_like_the_file",
				.options = [] { return probe_host(-1); },
				.prepare = [](const std::filesystem::path& dir) { std::filesystem::create_directories(dir / file_name); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },

			// The format field.
			{ .name = "format_field_0",
				.options = [] { return with_bytes(vh::test::with_format(registry_file(), 0)); },
				.fatal = "Unsupported Address Library format: 0" },
			{ .name = "format_field_3",
				.options = [] { return with_bytes(vh::test::with_format(registry_file(), 3)); },
				.fatal = "Unsupported Address Library format: 3" },
			{ .name = "format_field_4",
				.options = [] { return with_bytes(vh::test::with_format(registry_file(), 4)); },
				.fatal = "Unsupported Address Library format: 4" },
			{ .name = "format_field_6",
				.options = [] { return with_bytes(vh::test::with_format(registry_file(5), 6)); },
				.fatal = "Unsupported Address Library format: 6" },
			{ .name = "format_field_negative",
				.options = [] { return with_bytes(vh::test::with_format(registry_file(), -2)); },
				.fatal = "Unsupported Address Library format: -2" },
			{ .name = "shorter_than_the_format_field",
				.options = [] { return with_bytes({ 0x02, 0x00 }); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },

			// The version check: the low 16 bits of each part.
			{ .name = "packed_other_version",
				.options = [] { return with_bytes(vh::test::write_v2(registered(), { 1, 15, 215, 0 })); },
				.fatal = "Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual Version: 1.15.215.0" },
			{ .name = "direct_other_version",
				.options = [] { return with_bytes(vh::test::write_v5(registered(), { 1, 14, 216, 0 })); },
				.fatal = "Address Library version mismatch!\nExpected Version: 1.15.216.0\nActual Version: 1.14.216.0" },
			{ .name = "packed_version_high_bits_ignored",
				.options = [] { return with_bytes(vh::test::write_v2(registered(), { 1 + 65536, 15, 216 + 65536, 0 })); } },
			{ .name = "direct_version_high_bits_ignored",
				.options = [] { return with_bytes(vh::test::write_v5(registered(), { 1, 15 - 65536, 216 + 65536, 0 })); },
				.format = 5 },

			// Packed files.
			{ .name = "packed_truncated_in_entries",
				.options = [] { return with_bytes(vh::test::truncated(registry_file(), registry_file().size() - 1)); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "packed_truncated_in_header",
				.options = [] { return with_bytes(vh::test::truncated(registry_file(), 30)); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "packed_count_beyond_entries",
				.options =
					[] {
						// The count becomes the size of the whole file, header included. The bytes
						// after the header are fewer than that, so even entries of one byte each
						// could not reach the count.
						const auto file = registry_file();
						return with_bytes(vh::test::with_packed_count(file, static_cast<std::int32_t>(file.size())));
					},
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			// A count the rest of the file cannot hold is refused before anything is mapped.
			{ .name = "packed_count_of_int32_max",
				.options = [] { return with_bytes(vh::test::with_packed_count(registry_file(), 0x7FFFFFFF)); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "packed_zero_entries",
				.options = [] { return with_bytes(vh::test::write_v2({})); },
				.lookups = { 1 },
				.fatal = "No Address Library has been loaded!" },
			{ .name = "packed_bad_type_byte",
				.options = [] { return with_bytes(vh::test::with_type_byte(registry_file(), 2)); },
				.fatal = "Unhandled type while loading Address Library!" },
			{ .name = "packed_name_of_64_bytes",
				.options =
					[] { return with_bytes(vh::test::write_v2(registered(), vh::test::game_version, 2, 8, std::string(64, 'x'))); },
				.fatal = "Invalid Address Library file!\nPath: {path}" },
			{ .name = "packed_name_of_63_bytes",
				.options =
					[] { return with_bytes(vh::test::write_v2(registered(), vh::test::game_version, 2, 8, std::string(63, 'x'))); } },
			{ .name = "packed_negative_count",
				.options = [] { return with_bytes(vh::test::with_packed_count(registry_file(), -1)); },
				.fatal = "Invalid Address Library file!\nPath: {path}" },
			{ .name = "packed_scaled_without_pointer_size",
				.options = [] { return with_bytes(vh::test::write_packed({ .pointer_size = 0, .address_count = 1 }, Bytes{ 0x91 })); },
				.lookups = {},
				.fatal = "Invalid Address Library file!\nPath: {path}" },
			{ .name = "worked_example",
				.options = [] { return with_bytes(vh::test::write_packed({ .address_count = 4 }, worked_example)); },
				.lookups = { 100, 101, 104, 106 },
				.offsets = { { 100, 0x1000 }, { 101, 0x1008 }, { 104, 0x1040 }, { 106, 0x1020 } } },
			{ .name = "worked_example_has_no_105",
				.options = [] { return with_bytes(vh::test::write_packed({ .address_count = 4 }, worked_example)); },
				.lookups = { 104, 105 },
				.fatal = "Failed to find offset for Address Library ID!\nInvalid ID: 105\nGame Version: 1.15.216.0",
				.offsets = { { 104, 0x1040 } } },
			{ .name = "worked_example_has_no_107",
				.options = [] { return with_bytes(vh::test::write_packed({ .address_count = 4 }, worked_example)); },
				.lookups = { 107 },
				.fatal = "Failed to find offset for Address Library ID!\nInvalid ID: 107\nGame Version: 1.15.216.0" },
			{ .name = "duplicate_ids_give_one_of_theirs",
				.options = [] { return with_bytes(vh::test::write_v2(Entries{ { 11, 0x300 }, { 10, 0x100 }, { 10, 0x200 }, { 9, 0x50 } })); },
				.lookups = { 9, 10, 11 },
				.offsets = { { 9, 0x50 }, { 10, 0x100 }, { 10, 0x200 }, { 11, 0x300 } } },

			// Direct files.
			{ .name = "direct_zero_element",
				.options = [] { return probe_host(5); },
				.lookups = { unregistered_id },
				.fatal = "Failed to find offset for Address Library ID!\nInvalid ID: 4\nGame Version: 1.15.216.0" },
			{ .name = "direct_beyond_the_count",
				.options = [] { return probe_host(5); },
				.lookups = { beyond_every_id },
				.fatal = "Failed to find offset for Address Library ID!\nInvalid ID: 10000000\nGame Version: 1.15.216.0" },
			{ .name = "direct_id_0_at_byte_96",
				.options = [] { return with_bytes(vh::test::write_v5_elements(std::vector<std::uint32_t>{ 0x1234, 0x5678 })); },
				.lookups = { 0, 1 },
				.format = 5,
				.offsets = { { 0, 0x1234 }, { 1, 0x5678 } } },
			// A table cut short (an interrupted download) is refused at load, even by one
			// element or one byte, before any lookup.
			{ .name = "direct_count_beyond_the_file",
				.options =
					[] {
						// The count promises 1,000,000 elements of 4 bytes, or 4,000,000 bytes,
						// while only 8 bytes follow the header.
						return with_bytes(
							vh::test::with_v5_count(vh::test::write_v5_elements(std::vector<std::uint32_t>{ 0x10, 0x20 }), 1'000'000));
					},
				.lookups = { 1 },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "direct_one_element_short",
				.options =
					[] {
						// The smallest shortage in whole elements: a count of 3 needs 12 bytes and
						// the two elements give 8. ID 1 itself lies inside the file, so the
						// expected report shows that the table's size is judged and not just the
						// ID asked for.
						return with_bytes(
							vh::test::with_v5_count(vh::test::write_v5_elements(std::vector<std::uint32_t>{ 0x10, 0x20 }), 3));
					},
				.lookups = { 1 },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "direct_one_byte_short",
				.options =
					[] {
						// Cutting one byte leaves the last 4-byte element with 3. A check that
						// rounded the file's size up to whole elements would miss this.
						const auto file = registry_file(5);
						return with_bytes(vh::test::truncated(file, file.size() - 1));
					},
				.lookups = { 1 },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "direct_empty",
				.options = [] { return with_bytes(vh::test::write_v5_elements(std::vector<std::uint32_t>{})); },
				.lookups = { 0 },
				.fatal = "No Address Library has been loaded!" },
			// Read sign-extended: more than any file holds.
			{ .name = "direct_negative_count",
				.options = [] { return with_bytes(vh::test::with_v5_count(registry_file(5), -1)); },
				.lookups = { 1 },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },
			{ .name = "direct_header_cut_short",
				.options = [] { return with_bytes(vh::test::truncated(registry_file(5), 95)); },
				.fatal = "Failed to open Address Library file!\nPath: {path}" },

			// Sorted (format-0) files.
			{ .name = "sorted_empty",
				.options = [] { return in_loader(L"F4SE", L"version-1-15-216-0.bin", with_bytes(vh::test::write_v0({}))); },
				.lookups = { 1 },
				.fatal = "No Address Library has been loaded!",
				.loader = 2,
				.format = 0,
				.file = L"version-1-15-216-0.bin" },
			{ .name = "sorted_count_beyond_the_file",
				.options =
					[] {
						// All 64 bits of the count are set, so a size worked out as count times
						// entry size would wrap round: with 16-byte entries it becomes 2^64 - 16.
						// The report expected is the same as for any file too short for its count.
						return in_loader(L"F4SE", L"version-1-15-216-0.bin",
							with_bytes(vh::test::with_v0_count(vh::test::write_v0(Entries{ { 1, 0x10 }, { 2, 0x20 } }), ~0ull)));
					},
				.lookups = { 2 },
				.fatal = "Failed to open Address Library file!\nPath: {path}",
				.file = L"version-1-15-216-0.bin" },
			{ .name = "sorted_shorter_than_its_count",
				.options = [] { return in_loader(L"F4SE", L"version-1-15-216-0.bin", with_bytes({ 1, 0, 0, 0 })); },
				.fatal = "Failed to open Address Library file!\nPath: {path}",
				.file = L"version-1-15-216-0.bin" },
			{ .name = "sorted_file_empty",
				.options = [] { return in_loader(L"F4SE", L"version-1-15-216-0.bin", with_bytes({})); },
				.fatal = "Failed to open Address Library file!\nPath: {path}",
				.file = L"version-1-15-216-0.bin" },

			// The mapping's name already belongs to something that is not a mapping, as in
			// another process: a table of the plugin's own stands in, and every ID answers.
			{ .name = "packed_mapping_name_taken",
				.options = [] { return probe_host(2); },
				.prepare = [](const std::filesystem::path&) { ::CreateMutexA(nullptr, FALSE, mapping_name); } },
			{ .name = "direct_mapping_name_taken",
				.options = [] { return probe_host(5); },
				.prepare = [](const std::filesystem::path&) { ::CreateMutexA(nullptr, FALSE, mapping_name); },
				.format = 5 },
			{ .name = "sorted_mapping_name_taken",
				.options = [] { return in_loader(L"F4SE", L"version-1-15-216-0.bin", probe_host(0)); },
				.prepare = [](const std::filesystem::path&) { ::CreateMutexA(nullptr, FALSE, mapping_name); },
				.loader = 2,
				.format = 0,
				.file = L"version-1-15-216-0.bin" },
		};
		return cases;
	}

	// Returns the first row of that name, as a reference into the static table, so the caller may
	// keep it for the life of the child. An unknown name ends the process rather than returning.
	const LoadCase& find_case(const std::string& name)
	{
		for (const auto& c : load_cases()) {
			if (name == c.name) {
				return c;
			}
		}
		std::printf("no case %s\n", name.c_str());
		// The parent expects 0 or 1 from its cases, so 98 cannot pass for a load or a fatal
		// report.
		std::exit(98);
	}

	// An empty list means every registered ID, so a row cannot ask for no lookups at all; writing
	// .lookups = {} is the same as leaving it out.
	std::vector<std::uint64_t> ids_of(const LoadCase& c)
	{
		if (!c.lookups.empty()) {
			return c.lookups;
		}
		std::vector<std::uint64_t> ids;
		for (const auto& entry : registered()) {
			ids.push_back(entry.id);
		}
		return ids;
	}

	// "{path}" and "{error}" as a pattern, everything else literally.
	std::wregex pattern_of(std::wstring text, const std::wstring& path)
	{
		// The path goes in before the escaping below, so that its own backslashes and dots are
		// matched literally: C:\a.b ends up in the pattern as C:\\a\.b. Only the first {path} in a
		// text is replaced.
		const std::wstring path_mark = L"{path}";
		if (const auto at = text.find(path_mark); at != text.npos) {
			text.replace(at, path_mark.size(), path);
		}
		std::wstring escaped;
		for (const wchar_t c : text) {
			// Every character with a meaning in the default ECMAScript grammar gets a backslash,
			// braces included.
			if (std::wstring_view(L"\\^$.|?*+()[]{}").find(c) != std::wstring_view::npos) {
				escaped += L'\\';
			}
			escaped += c;
		}
		// By now the loop has put a backslash before each brace, so the mark is searched for in
		// its escaped form. It could not be replaced earlier, because the loop would have escaped
		// the brackets of the number pattern as well.
		const std::wstring error_mark = L"\\{error\\}";
		if (const auto at = escaped.find(error_mark); at != escaped.npos) {
			// Accepts a decimal number without a leading zero: 5 and 1224 match, while 0, which
			// would mean no error, does not.
			escaped.replace(at, error_mark.size(), L"[1-9][0-9]*");
		}
		return std::wregex(escaped);
	}
}

// The child's half of each case: it finds the row by name, builds the game folder, loads the
// plugin and prints what it sees as facts for the parent. A fatal report ends the process wherever
// it happens, so the parent gets only the lines said up to then, and the order of the steps
// matters.
VH_SCENARIO(iddb_load)
{
	const auto& c = find_case(utf8(argument));
	vh::test::StandInHost host(c.options());
	// Must come after the host is constructed, which makes the folder, and before load, during
	// which the plugin may already look for its file. Handles that a prepare step leaves open last
	// until the child ends, which keeps a file held or a name taken for the whole case.
	if (c.prepare != nullptr) {
		c.prepare(host.plugin_dir());
	}
	// Said before the load, because the parent needs the folder to work out the expected path even
	// when the load ends in a report.
	say("plugin_dir", utf8(host.plugin_dir().wstring()));
	if (!host.load()) {
		say("load", "failed");
		// Differs from the 1 of a fatal report, so a plugin that fails to load without a report
		// does not pass as one of the expected failures.
		std::exit(3);
	}
	const HMODULE module = host.module();
	say("loader", std::to_string(probe<code_function>(module, "VarnhollowProbe_IDDBLoader")()));
	say("format", std::to_string(probe<code_function>(module, "VarnhollowProbe_IDDBFormat")()));
	wchar_t path[1024]{};
	// The buffer starts as zeros and the plugin is told it is one element shorter than it is, so
	// the last element stays zero and the text is terminated for utf8 even when the path fills the
	// rest.
	probe<text_function>(module, "VarnhollowProbe_IDDBPath")(path, std::size(path) - 1);
	say("path", utf8(path));
	// Comes last because an ID that is not found ends the process. In worked_example_has_no_105,
	// the lookup of 104 is printed first and the one of 105 then raises the report.
	look_up(module, ids_of(c));
}

namespace
{
	class AddressLibraryLoad : public testing::TestWithParam<LoadCase>
	{};

	TEST_P(AddressLibraryLoad, FindsChecksAndReadsTheFile)
	{
		const LoadCase& c = GetParam();
		// Only the name crosses to the child, which looks up the same row in its own copy of the
		// table.
		const auto child = vh::test::run_scenario("iddb_load", widen(c.name));
		const auto facts = facts_of(child.output);
		const std::wstring path = widen(facts.first("plugin_dir")) + L"\\" + c.file;

		// Lookups answered before any report.
		std::multimap<std::uint64_t, std::uint64_t> expected;
		// Offsets named by the row come first. Without them, a row that loads expects the whole
		// registry, and a row with a fatal text expects nothing, so that a lookup answered before
		// the report fails the test.
		if (!c.offsets.empty()) {
			expected.insert(c.offsets.begin(), c.offsets.end());
		} else if (c.fatal.empty()) {
			for (const auto& entry : registered()) {
				expected.insert({ entry.id, entry.offset });
			}
		}
		for (const auto& [id, offset] : facts.offsets) {
			const auto [first, last] = expected.equal_range(id);
			// Any offset listed for the ID will do: with duplicates, ID 10 may give 0x100 or
			// 0x200. An ID that is not expected has an empty range, for which any_of is false. The
			// capture copies the offset because a structured binding could not be captured by name
			// before C++20.
			EXPECT_TRUE(std::any_of(first, last, [offset = offset](const auto& e) { return e.second == offset; }))
				<< "ID " << id << " gave " << offset;
		}
		// Counts distinct IDs, since an ID answers once however many offsets are listed for it:
		// the duplicate case lists four pairs but only three IDs. With the loop above, which
		// refuses unexpected IDs, equal counts also show that no expected ID is missing.
		std::set<std::uint64_t> expected_ids;
		for (const auto& [id, offset] : expected) {
			expected_ids.insert(id);
		}
		EXPECT_EQ(facts.offsets.size(), expected_ids.size()) << child.output;

		if (c.fatal.empty()) {
			// Stops here on a failure, because the facts compared below may never have been
			// printed.
			ASSERT_EQ(child.exit_code, 0u) << child.output;
			EXPECT_TRUE(child.boxes.empty());
			EXPECT_EQ(facts.first("loader"), std::to_string(c.loader));
			EXPECT_EQ(facts.first("format"), std::to_string(c.format));
			EXPECT_EQ(widen(facts.first("path")), path);
			return;
		}

		EXPECT_EQ(child.exit_code, 1u) << child.output;
		// Has to be an ASSERT: front() on an empty list is undefined.
		ASSERT_EQ(child.boxes.size(), 1u) << child.output;
		const auto& box = child.boxes.front();
		BoxText text;
		ASSERT_TRUE(split_box(box.text, text)) << utf8(box.text);
		EXPECT_EQ(text.file, L"REL/IDDB/IDDB.cpp");
		// regex_match needs the whole message to fit, not a part of it. A folder in the file's
		// place must thus give the plain two lines, without the advice about another program that
		// the held file gets.
		EXPECT_TRUE(std::regex_match(text.message, pattern_of(widen(c.fatal), path)))
			<< utf8(text.message) << "\nexpected\n" << c.fatal;
		// Reports that carry a path are wide texts, so that any path shows unchanged.
		EXPECT_EQ(box.wide, c.fatal.find("{path}") != std::string::npos);
		EXPECT_EQ(box.caption, L"VarnhollowProbe.dll");

		// The critical line is in the log before the box appears.
		const std::string first_line = c.fatal.substr(0, c.fatal.find('\n'));
		// Only the first line of the fatal text is searched for, as the log is compared line by
		// line. Placeholders stand in later lines, so this one can be compared literally. A text
		// without a line break is used whole, because substr accepts npos as a length.
		const auto critical = std::find_if(child.log.begin(), child.log.end(), [&](const std::string& line) {
			return line.find("[C] " + first_line) != std::string::npos;
		});
		EXPECT_NE(critical, child.log.end()) << first_line;
	}

	INSTANTIATE_TEST_SUITE_P(Cases, AddressLibraryLoad, testing::ValuesIn(load_cases()),
		[](const auto& info) { return std::string(info.param.name); });

	// Reports with the same text say where they were raised: the stream that cannot
	// open the file, the reader that runs out of it, and the first read of all.
	TEST(AddressLibraryLoad, SameTextNamesTheOperationThatFailed)
	{
		// Runs the case in a new child and returns the source line printed in its box. ASSERT
		// macros return without a value and cannot be used in a lambda that returns one, so a
		// missing box is recorded by EXPECT and -1 is returned by hand.
		const auto line_of = [](const char* name) {
			const auto child = vh::test::run_scenario("iddb_load", widen(name));
			BoxText text;
			EXPECT_EQ(child.boxes.size(), 1u) << name;
			if (child.boxes.empty() || !split_box(child.boxes.front().text, text)) {
				return -1;
			}
			return text.line;
		};
		const int stream_open = line_of("folder_named_like_the_file");
		const int entries = line_of("packed_truncated_in_entries");
		const int header = line_of("packed_truncated_in_header");
		const int format_field = line_of("shorter_than_the_format_field");
		const int direct_header = line_of("direct_header_cut_short");
		// The lines are compared only with each other and never with fixed numbers, so edits that
		// move code in the reporting source do not break the test. The entries and header cases
		// are not compared with one another, which leaves them free to report from the same line.
		EXPECT_NE(entries, stream_open);
		EXPECT_NE(header, stream_open);
		EXPECT_NE(format_field, stream_open);
		EXPECT_NE(direct_header, stream_open);
		EXPECT_NE(direct_header, header);
		EXPECT_NE(format_field, header);
	}
}

namespace
{
	// The checker on Windows, on a file that another program holds open and shares with
	// nobody: it says so, and says what to do, rather than advising a new download.
	TEST(AddressLibraryCheck, AFileHeldByAnotherProgramIsSaidToBeHeld)
	{
		const auto folder = vh::test::fresh_dir(L"vh-held") / L"Data" / L"SFSE" / L"Plugins";
		std::filesystem::create_directories(folder);
		const auto path = folder / file_name;
		const auto bytes = registry_file();
		vh::test::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
		// A share mode of 0 makes every other attempt to open the file fail until this handle is
		// closed. The bytes must therefore be written before this, and the handle must stay open
		// until the checker has ended.
		const HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
		ASSERT_NE(held, INVALID_HANDLE_VALUE) << ::GetLastError();
		const auto run = vh::test::run_program(vh::test::bin_dir() / L"addrlib-check.exe", { path.wstring() });
		::CloseHandle(held);

		EXPECT_EQ(run.exit_code, 2u) << run.output;
		// Console programs on Windows usually end lines with a carriage return and a line feed,
		// while the texts expected below have only the line feed.
		auto output = run.output;
		output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
		EXPECT_NE(output.find("Failed to open Address Library file!\nPath: " + utf8(path.wstring()) +
							  "\nAnother program holds the file open: close that program, then start the game again.\n"),
			std::string::npos)
			<< output;
		EXPECT_NE(output.find("Reason:  another program holds the file open and lets nothing else read it"),
			std::string::npos)
			<< output;
		EXPECT_NE(output.find("Close that program, then run the check (and the game) again.\n"), std::string::npos) << output;
		// The bytes on disk are whole, so fetching the file again would not help; the word must
		// not appear anywhere in the output.
		EXPECT_EQ(output.find("Download"), std::string::npos) << output;
		// The checker was given only the file's path and no --game, so its verdict has to be
		// conditional on the game's version.
		EXPECT_NE(output.find("Verdict: the game's version is unknown (give --game with your Starfield.exe); if it is "
							  "1.15.216.0, the version Varnhollow is made for: the game would stop as Varnhollow loads: "
							  "Failed to open Address Library file!"),
			std::string::npos)
			<< output;
	}
}
