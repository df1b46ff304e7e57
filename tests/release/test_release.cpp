// The release archives as a mod manager, a player and a crash reader meet them: what the
// three zips hold (read from their central directories), the symbols that belong to the
// DLL, and the packaged DLL, as unpacked from the archive, loaded by the stand-in host
// into this program.
//
// The archives are made by the build's package target, which also unpacks them into
// package/unpacked/. Archives that are missing, or older than the DLL this build made,
// fail every test here: package again.

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "Host.h"
#include "Log.h"
#include "Scenario.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	// Resolved while the current directory is still the build's: hosts move it.
	const fs::path package_dir = fs::absolute(VH_PACKAGE_DIR);
	const fs::path source_dir = fs::absolute(VH_SOURCE_DIR);
	const fs::path build_dir = fs::absolute(VH_BUILD_DIR);
	const std::string version = VH_PROJECT_VERSION;

	fs::path main_zip() { return package_dir / ("Varnhollow-" + version + ".zip"); }
	fs::path symbols_zip() { return package_dir / ("Varnhollow-" + version + "-symbols.zip"); }
	fs::path tools_zip() { return package_dir / ("Varnhollow-" + version + "-tools.zip"); }
	fs::path sdk_zip() { return package_dir / ("Varnhollow-" + version + "-sdk.zip"); }
	const fs::path built_dll = fs::absolute(VH_BUILT_DLL);
	fs::path unpacked(const fs::path& zip) { return package_dir / "unpacked" / zip.stem(); }

	struct ZipEntry
	{
		std::string name;
		std::uint16_t method = 0;
		std::uint32_t crc = 0;
		std::uint64_t size = 0;
		bool directory() const { return !name.empty() && name.back() == '/'; }
	};

	template <class T>
	T read_at(const std::string& bytes, std::size_t at)
	{
		T value{};
		if (at + sizeof(T) <= bytes.size()) {
			std::memcpy(&value, bytes.data() + at, sizeof(T));
		}
		return value;
	}

	// The entries listed in a zip's central directory; empty when it has none.
	std::optional<std::vector<ZipEntry>> central_directory(const fs::path& zip)
	{
		const std::string bytes = read_file(zip);
		constexpr std::uint32_t end_signature = 0x06054B50;
		constexpr std::uint32_t entry_signature = 0x02014B50;
		if (bytes.size() < 22) {
			return std::nullopt;
		}
		std::size_t end = bytes.size() - 22;
		while (read_at<std::uint32_t>(bytes, end) != end_signature) {
			if (end == 0 || bytes.size() - end > 22 + 0xFFFF) {
				return std::nullopt;
			}
			--end;
		}
		const auto count = read_at<std::uint16_t>(bytes, end + 10);
		std::size_t at = read_at<std::uint32_t>(bytes, end + 16);
		std::vector<ZipEntry> entries;
		for (std::uint16_t i = 0; i < count; ++i) {
			if (read_at<std::uint32_t>(bytes, at) != entry_signature) {
				return std::nullopt;
			}
			ZipEntry entry;
			entry.method = read_at<std::uint16_t>(bytes, at + 10);
			entry.crc = read_at<std::uint32_t>(bytes, at + 16);
			entry.size = read_at<std::uint32_t>(bytes, at + 24);
			const auto name_length = read_at<std::uint16_t>(bytes, at + 28);
			const auto extra_length = read_at<std::uint16_t>(bytes, at + 30);
			const auto comment_length = read_at<std::uint16_t>(bytes, at + 32);
			entry.name = bytes.substr(at + 46, name_length);
			entries.push_back(entry);
			at += 46u + name_length + extra_length + comment_length;
		}
		return entries;
	}

	std::set<std::string> file_names(const std::vector<ZipEntry>& entries)
	{
		std::set<std::string> names;
		for (const auto& entry : entries) {
			if (!entry.directory()) {
				names.insert(entry.name);
			}
		}
		return names;
	}

	// The zip's CRC-32, as Windows computes it.
	std::uint32_t crc32(std::string_view bytes)
	{
		using function = DWORD WINAPI(DWORD, const BYTE*, INT);
		static const auto compute =
			reinterpret_cast<function*>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlComputeCrc32")));
		return compute(0, reinterpret_cast<const BYTE*>(bytes.data()), static_cast<INT>(bytes.size()));
	}

	struct Section
	{
		std::string name;
		std::string data;
	};

	// The sections of a PE file on disk, long names resolved through the string table.
	std::vector<Section> pe_sections(const std::string& file)
	{
		std::vector<Section> sections;
		const auto nt_at = read_at<std::uint32_t>(file, 0x3C);
		const auto header = read_at<IMAGE_FILE_HEADER>(file, nt_at + 4);
		const std::size_t strings = header.PointerToSymbolTable + header.NumberOfSymbols * 18u;
		std::size_t at = nt_at + 4 + sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
		for (unsigned i = 0; i < header.NumberOfSections; ++i, at += sizeof(IMAGE_SECTION_HEADER)) {
			const auto raw = read_at<IMAGE_SECTION_HEADER>(file, at);
			std::string name(reinterpret_cast<const char*>(raw.Name), strnlen(reinterpret_cast<const char*>(raw.Name), 8));
			if (name.size() > 1 && name[0] == '/') {
				const std::size_t offset = strings + std::stoul(name.substr(1));
				name = offset < file.size() ? std::string(file.c_str() + offset) : std::string();
			}
			sections.push_back({ name, file.substr(raw.PointerToRawData, raw.SizeOfRawData) });
		}
		return sections;
	}

	const Section* find_section(const std::vector<Section>& sections, std::string_view name)
	{
		for (const auto& section : sections) {
			if (section.name == name) {
				return &section;
			}
		}
		return nullptr;
	}

	// The archive's entries, each checked against its unpacked file (so the files the
	// tests read are the archived ones, not left over from an older package).
	std::vector<ZipEntry> archive(const fs::path& zip)
	{
		const auto entries = central_directory(zip);
		EXPECT_TRUE(entries.has_value()) << zip << " has no readable central directory";
		if (!entries) {
			return {};
		}
		for (const auto& entry : *entries) {
			if (entry.directory()) {
				continue;
			}
			const auto file = unpacked(zip) / fs::path(entry.name);
			const std::string bytes = read_file(file);
			EXPECT_EQ(bytes.size(), entry.size) << file;
			EXPECT_EQ(crc32(bytes), entry.crc) << file << " is not what " << zip << " holds: package again";
		}
		return *entries;
	}

	// A file's last write time in 100 ns units, as Windows keeps it (the C runtime's stat
	// has whole seconds); empty when there is no such file.
	std::optional<std::uint64_t> modified(const fs::path& path)
	{
		WIN32_FILE_ATTRIBUTE_DATA data{};
		if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
			return std::nullopt;
		}
		return (std::uint64_t{ data.ftLastWriteTime.dwHighDateTime } << 32) | data.ftLastWriteTime.dwLowDateTime;
	}

	// The archives exist and were made from this build's DLL, or were at least made after
	// it (the GCC build ships a stripped copy).
	testing::AssertionResult package_is_current()
	{
		const auto dll_time = modified(built_dll);
		if (!dll_time) {
			return testing::AssertionFailure() << "no built DLL at " << built_dll;
		}
		for (const auto& zip : { main_zip(), symbols_zip(), tools_zip(), sdk_zip() }) {
			const auto zip_time = modified(zip);
			if (!zip_time) {
				return testing::AssertionFailure() << "no release archive " << zip << ": build the package target";
			}
			if (*zip_time < *dll_time) {
				return testing::AssertionFailure() << zip << " is older than " << built_dll << ": build the package target again";
			}
		}
		if (VH_SHIPS_BUILT_DLL && read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.dll") != read_file(built_dll)) {
			return testing::AssertionFailure() << main_zip() << " holds another DLL than " << built_dll << ": build the package target again";
		}
		return testing::AssertionSuccess();
	}

#define VH_NEEDS_PACKAGE() ASSERT_TRUE(package_is_current())

	// The CodeView record of a PE file's debug directory: where debuggers learn which PDB
	// belongs to the DLL.
	struct CodeViewRecord
	{
		std::array<std::uint8_t, 16> guid{};
		std::uint32_t age = 0;
		std::string pdb_name;
	};

	std::optional<CodeViewRecord> codeview_record(const std::string& file)
	{
		const auto nt_at = read_at<std::uint32_t>(file, 0x3C);
		const auto header = read_at<IMAGE_FILE_HEADER>(file, nt_at + 4);
		const auto optional = read_at<IMAGE_OPTIONAL_HEADER64>(file, nt_at + 4 + sizeof(IMAGE_FILE_HEADER));
		const auto debug = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
		std::size_t at = nt_at + 4 + sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
		std::optional<std::size_t> directory;
		for (unsigned i = 0; i < header.NumberOfSections; ++i, at += sizeof(IMAGE_SECTION_HEADER)) {
			const auto section = read_at<IMAGE_SECTION_HEADER>(file, at);
			if (debug.VirtualAddress >= section.VirtualAddress && debug.VirtualAddress < section.VirtualAddress + section.SizeOfRawData) {
				directory = section.PointerToRawData + (debug.VirtualAddress - section.VirtualAddress);
			}
		}
		if (!directory) {
			return std::nullopt;
		}
		for (std::size_t entry = 0; entry + sizeof(IMAGE_DEBUG_DIRECTORY) <= debug.Size; entry += sizeof(IMAGE_DEBUG_DIRECTORY)) {
			const auto record = read_at<IMAGE_DEBUG_DIRECTORY>(file, *directory + entry);
			if (record.Type != IMAGE_DEBUG_TYPE_CODEVIEW || record.SizeOfData < 24 ||
				read_at<std::uint32_t>(file, record.PointerToRawData) != 0x53445352) {   // "RSDS"
				continue;
			}
			CodeViewRecord found;
			std::memcpy(found.guid.data(), file.data() + record.PointerToRawData + 4, 16);
			found.age = read_at<std::uint32_t>(file, record.PointerToRawData + 20);
			found.pdb_name = std::string(file.c_str() + record.PointerToRawData + 24);
			return found;
		}
		return std::nullopt;
	}

	// The streams of a PDB: an MSF file of fixed-size blocks, whose stream directory lists
	// each stream's size and blocks. Empty when the file is no MSF 7.00 file.
	std::optional<std::vector<std::string>> pdb_streams(const std::string& pdb)
	{
		constexpr std::string_view magic{ "Microsoft C/C++ MSF 7.00\r\n\x1a\x44\x53\0\0\0", 32 };
		if (pdb.size() < 56 || std::string_view(pdb).substr(0, 32) != magic) {
			return std::nullopt;
		}
		const auto block_size = read_at<std::uint32_t>(pdb, 32);
		const auto directory_size = read_at<std::uint32_t>(pdb, 44);
		const auto block_map = read_at<std::uint32_t>(pdb, 52);
		if (block_size == 0) {
			return std::nullopt;
		}
		const auto gather = [&](std::size_t list_at, std::uint32_t size) {
			std::string bytes;
			for (std::uint32_t i = 0; i * block_size < size; ++i) {
				const std::size_t block = read_at<std::uint32_t>(pdb, list_at + 4u * i);
				bytes += pdb.substr(std::min(block * block_size, pdb.size()), std::min<std::size_t>(block_size, size - i * block_size));
			}
			return bytes;
		};
		const std::string directory = gather(std::size_t{ block_map } * block_size, directory_size);
		const auto count = read_at<std::uint32_t>(directory, 0);
		std::vector<std::string> streams;
		std::size_t blocks_at = 4 + 4u * count;
		for (std::uint32_t i = 0; i < count; ++i) {
			auto size = read_at<std::uint32_t>(directory, 4 + 4u * i);
			if (size == 0xFFFFFFFF) {
				size = 0;
			}
			const std::string list = directory.substr(std::min(blocks_at, directory.size()));
			std::string stream;
			for (std::uint32_t b = 0; b * block_size < size; ++b) {
				const std::size_t block = read_at<std::uint32_t>(list, 4u * b);
				stream += pdb.substr(std::min(block * block_size, pdb.size()), std::min<std::size_t>(block_size, size - b * block_size));
			}
			streams.push_back(stream);
			blocks_at += 4u * ((size + block_size - 1) / block_size);
		}
		return streams;
	}

	// The names of the public symbols (S_PUB32 records) of a PDB, from the symbol-record
	// stream that its DBI stream (stream 3) names.
	std::set<std::string> pdb_publics(const std::vector<std::string>& streams)
	{
		std::set<std::string> names;
		if (streams.size() <= 3) {
			return names;
		}
		const auto records = read_at<std::uint16_t>(streams[3], 20);
		if (records >= streams.size()) {
			return names;
		}
		const std::string& symbols = streams[records];
		for (std::size_t at = 0; at + 4 <= symbols.size();) {
			const auto length = read_at<std::uint16_t>(symbols, at);
			const auto kind = read_at<std::uint16_t>(symbols, at + 2);
			if (kind == 0x110E && length > 12) {   // S_PUB32: flags, offset, segment, name
				names.insert(std::string(symbols.c_str() + at + 14));
			}
			at += 2u + length;
		}
		return names;
	}

	const std::vector<std::string> install_lines{
		"\tInstalled editorID cache",
		"\tInstalled JustPayFine",
		"\tInstalled GrabWithoutStealing",
		"\tInstalled DontPickupReadBooks",
		"\tInstalled DisableSpaceshipDockingIMOD",
	};

	HostOptions packaged_plugin()
	{
		HostOptions options;
		options.plugin_source = unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.dll";
		return options;
	}

	// The names of the procedures (S_GPROC32 and S_LPROC32 records) in the PDB's module
	// streams, qualified as a crash report shows them ("Tweaks::JustPayFine::Install").
	// The DBI stream's module list gives each module's stream and the size of its symbols.
	std::set<std::string> pdb_procedures(const std::vector<std::string>& streams)
	{
		std::set<std::string> names;
		if (streams.size() <= 3) {
			return names;
		}
		const std::string& dbi = streams[3];
		constexpr std::size_t header_size = 64;
		const std::size_t modules_end = header_size + read_at<std::uint32_t>(dbi, 24);
		for (std::size_t at = header_size; at + 64 <= std::min(modules_end, dbi.size());) {
			const auto stream = read_at<std::uint16_t>(dbi, at + 34);
			const auto symbol_bytes = read_at<std::uint32_t>(dbi, at + 36);
			std::size_t next = at + 64;
			next += std::strlen(dbi.c_str() + next) + 1;   // module name
			next += std::strlen(dbi.c_str() + std::min(next, dbi.size())) + 1;   // object file name
			at = (next + 3) / 4 * 4;
			if (stream >= streams.size()) {
				continue;
			}
			const std::string symbols = streams[stream].substr(0, symbol_bytes);
			for (std::size_t record = 4; record + 4 <= symbols.size();) {   // after the C13 signature
				const auto length = read_at<std::uint16_t>(symbols, record);
				const auto kind = read_at<std::uint16_t>(symbols, record + 2);
				if ((kind == 0x1110 || kind == 0x110F) && length > 35) {
					names.insert(std::string(symbols.c_str() + record + 39));
				}
				record += 2u + length;
			}
		}
		return names;
	}

	// The source files that a PDB's modules name, from the file-info part of its DBI
	// stream (stream 3): what a debugger opens to show the source of a crash.
	std::set<std::string> pdb_source_files(const std::vector<std::string>& streams)
	{
		std::set<std::string> names;
		if (streams.size() <= 3) {
			return names;
		}
		const std::string& dbi = streams[3];
		constexpr std::size_t header_size = 64;
		const std::size_t at = header_size + read_at<std::uint32_t>(dbi, 24) + read_at<std::uint32_t>(dbi, 28) +
							   read_at<std::uint32_t>(dbi, 32);
		const std::size_t size = read_at<std::uint32_t>(dbi, 36);
		if (at + size > dbi.size() || size < 4) {
			return names;
		}
		const std::string info = dbi.substr(at, size);
		const std::size_t modules = read_at<std::uint16_t>(info, 0);
		std::size_t files = 0;
		for (std::size_t m = 0; m < modules; ++m) {
			files += read_at<std::uint16_t>(info, 4 + 2 * modules + 2 * m);
		}
		const std::size_t offsets_at = 4 + 4 * modules;
		const std::size_t names_at = offsets_at + 4 * files;
		for (std::size_t f = 0; f < files && names_at < info.size(); ++f) {
			const std::size_t name_at = names_at + read_at<std::uint32_t>(info, offsets_at + 4 * f);
			if (name_at < info.size()) {
				names.insert(std::string(info.c_str() + name_at));
			}
		}
		return names;
	}

	// The comment block at the top of the shipped INI, after the byte-order mark, up to
	// the two empty lines that end it; empty when there is none.
	std::string leading_comment(const std::string& ini)
	{
		const std::string bom = "\xEF\xBB\xBF";
		const std::string end = "\r\n\r\n\r\n";
		if (ini.rfind(bom + ";", 0) != 0 || ini.find(end) == std::string::npos) {
			return {};
		}
		return ini.substr(bom.size(), ini.find(end) + end.size() - bom.size());
	}

	// Text as a reader takes it in: comment marks, Markdown's marks and line breaks gone,
	// every run of spaces one space.
	std::string as_read(std::string_view text)
	{
		std::string out;
		bool line_start = true;
		for (const char c : text) {
			if (c == '\r' || c == '\n') {
				line_start = true;
				if (!out.empty() && out.back() != ' ') {
					out += ' ';
				}
				continue;
			}
			if ((line_start && c == ';') || c == '`' || c == '*') {
				continue;
			}
			line_start = false;
			if (c == ' ' && (out.empty() || out.back() == ' ')) {
				continue;
			}
			out += c;
		}
		return out;
	}

	// How players change a setting, and the words a value may be: said the same way in
	// the shipped INI, the INI the plugin creates, the README and the demo.
	const std::string editing_rule = "Change your settings in Varnhollow_Custom.ini, not in Varnhollow.ini: Varnhollow.ini "
									 "belongs to Varnhollow and your mod manager, which replaces it at every update.";
	const std::string setting_words = "Each value is one of true, false, 1, 0, yes, no, on, off, in any letter case.";
}

// Mod managers install an archive into the game's Data folder: every path starts at
// SFSE/, and the archive holds the plugin, its shipped INI, and in a folder of
// Varnhollow's own the players' read-me, the changelog, the licence and the licences of
// what is built into it; nothing of the player's (the custom INI), nothing of another
// download (the Address Library), and no loose documents.
TEST(ReleaseArchive, HoldsThePluginAndItsShippedIniUnderSfsePlugins)
{
	VH_NEEDS_PACKAGE();
	const auto entries = archive(main_zip());
	EXPECT_EQ(file_names(entries), (std::set<std::string>{ "SFSE/Plugins/Varnhollow.dll", "SFSE/Plugins/Varnhollow.ini",
									   "SFSE/Plugins/Varnhollow/README.md", "SFSE/Plugins/Varnhollow/CHANGELOG.md",
									   "SFSE/Plugins/Varnhollow/LICENSE", "SFSE/Plugins/Varnhollow/THIRD-PARTY-NOTICES.md" }));
	for (const auto& entry : entries) {
		EXPECT_EQ(entry.name.rfind("SFSE/", 0), 0u) << entry.name;
		EXPECT_TRUE(entry.method == 0 || entry.method == 8) << entry.name << " uses compression method " << entry.method;
	}
}

// A player reads that the shipped file is replaced by updates, where changes go and which
// words a value may be; the README says it in the same words.
TEST(ReleaseArchive, ShippedIniSendsChangesToTheCustomFile)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const std::string comment = leading_comment(read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini"));
	ASSERT_FALSE(comment.empty()) << "the shipped Varnhollow.ini does not begin with a comment";
	EXPECT_NE(as_read(comment).find(editing_rule), std::string::npos) << comment;
	EXPECT_NE(as_read(comment).find(setting_words), std::string::npos) << comment;

	const std::string readme = as_read(read_file(source_dir / "README.md"));
	EXPECT_NE(readme.find(editing_rule), std::string::npos) << "README.md does not say: " << editing_rule;
	EXPECT_NE(readme.find(setting_words), std::string::npos) << "README.md does not say: " << setting_words;
}

namespace
{
	// Crash reporters and debuggers on Windows read PDB files: the DLL's CodeView record
	// names Varnhollow.pdb by file name alone, so they find it beside the DLL, and the
	// PDB's GUID and age are the DLL's. Its publics name the five exports, and its
	// procedures the functions of every tweak by their C++ names.
	void expect_pdb_symbols()
	{
		EXPECT_EQ(file_names(archive(symbols_zip())), (std::set<std::string>{ "SFSE/Plugins/Varnhollow.pdb" }));

		const std::string dll = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.dll");
		for (const auto& section : pe_sections(dll)) {
			EXPECT_NE(section.name.rfind(".debug", 0), 0u) << "the shipped DLL still carries " << section.name;
		}
		const auto record = codeview_record(dll);
		ASSERT_TRUE(record.has_value()) << "the shipped DLL has no CodeView record";
		EXPECT_EQ(record->pdb_name, "Varnhollow.pdb");

		const auto streams = pdb_streams(read_file(unpacked(symbols_zip()) / "SFSE/Plugins/Varnhollow.pdb"));
		ASSERT_TRUE(streams.has_value()) << "Varnhollow.pdb is no MSF 7.00 file";
		ASSERT_GT(streams->size(), 3u);
		// The PDB info stream: version, time stamp, age, GUID; the DBI stream keeps the age
		// that debuggers compare.
		const std::string& info = (*streams)[1];
		EXPECT_EQ(info.substr(12, 16), std::string(reinterpret_cast<const char*>(record->guid.data()), 16)) << "GUID";
		EXPECT_EQ(read_at<std::uint32_t>((*streams)[3], 8), record->age) << "age in the DBI stream";

		// The sources it names are the build's own: each path leads to the file in the
		// source folder (Wine shows the machine's root as Z:).
		const auto sources = pdb_source_files(*streams);
		const std::string root = VH_SOURCE_DIR;
		for (const char* file : { "/src/main/Settings.cpp", "/src/Tweaks/JustPayFine/JustPayFine.cpp", "/include/Settings.h" }) {
			EXPECT_EQ(sources.count(root + file), 1u) << "the PDB does not name " << root + file;
		}
		std::size_t ours = 0;
		for (const auto& source : sources) {
			if (source.rfind(root + "/", 0) == 0) {
				++ours;
				EXPECT_TRUE(fs::exists(fs::path("Z:" + source))) << source << " does not lead to a file";
			}
		}
		EXPECT_GT(ours, 20u) << testing::PrintToString(sources);

		const auto publics = pdb_publics(*streams);
		for (const char* name :
			{ "SFSEPlugin_Version", "SFSEPlugin_Load", "GetFormEditorID", "GetFormIDByEditorID", "GetEditorIDCacheInfo" }) {
			EXPECT_EQ(publics.count(name), 1u) << name;
		}
		const auto procedures = pdb_procedures(*streams);
		for (const char* name : { "SFSEPlugin_Load", "GetFormEditorID", "GetFormIDByEditorID", "GetEditorIDCacheInfo" }) {
			EXPECT_EQ(procedures.count(name), 1u) << name;
		}
		for (const std::string tweak : { "JustPayFine", "GrabWithoutStealing", "DontPickupBooks", "DisableDockingIMOD" }) {
			const std::string install = "_ZN6Tweaks" + std::to_string(tweak.size()) + tweak + "7InstallEv";
			EXPECT_EQ(publics.count(install), 1u) << install;
			const std::string scope = "Tweaks::" + tweak + "::";
			EXPECT_EQ(procedures.count(scope + "Install"), 1u) << scope << "Install";
			const auto functions = std::count_if(procedures.begin(), procedures.end(),
				[&](const std::string& name) { return name.rfind(scope, 0) == 0; });
			EXPECT_GE(functions, 2) << "no replacement function in " << scope << " besides Install";
		}
	}

	// The GCC build's DWARF: the DLL finds Varnhollow.debug through its debug link.
	void expect_dwarf_symbols()
	{
		EXPECT_EQ(file_names(archive(symbols_zip())), (std::set<std::string>{ "SFSE/Plugins/Varnhollow.debug" }));

		const std::string dll = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.dll");
		const std::string symbols = read_file(unpacked(symbols_zip()) / "SFSE/Plugins/Varnhollow.debug");
		const auto dll_sections = pe_sections(dll);
		for (const auto& section : dll_sections) {
			EXPECT_NE(section.name.rfind(".debug_", 0), 0u) << "the shipped DLL still carries " << section.name;
		}

		// .gnu_debuglink: the file name, NUL, padding to 4 bytes, the file's CRC-32.
		const auto* link = find_section(dll_sections, ".gnu_debuglink");
		ASSERT_NE(link, nullptr) << "the shipped DLL has no debug link";
		const std::string name(link->data.c_str());
		EXPECT_EQ(name, "Varnhollow.debug");
		const std::size_t crc_at = (name.size() + 1 + 3) / 4 * 4;
		EXPECT_EQ(read_at<std::uint32_t>(link->data, crc_at), crc32(symbols)) << "the debug link's CRC is not the symbols file's";

		if (VH_PACKAGE_HAS_DEBUG_INFO) {
			EXPECT_NE(find_section(pe_sections(symbols), ".debug_info"), nullptr);
		}
	}
}

// The symbols travel apart from the plugin, and the shipped DLL leads tools to them.
TEST(ReleaseArchive, SymbolsArchiveHoldsTheSymbolsOfTheShippedDll)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	if (VH_SHIPS_BUILT_DLL) {
		expect_pdb_symbols();
	} else {
		expect_dwarf_symbols();
	}
}

// Tools such as clangd read the compile commands of the build folder.
TEST(BuildFolder, HoldsTheCompileCommandsOfEverySource)
{
	const std::string commands = read_file(build_dir / "compile_commands.json");
	ASSERT_FALSE(commands.empty()) << "no compile_commands.json in " << VH_BUILD_DIR;
	for (const char* file : { "/src/main/Settings.cpp", "/src/Tweaks/JustPayFine/JustPayFine.cpp", "/tests/release/test_release.cpp" }) {
		EXPECT_NE(commands.find(std::string("\"file\": \"") + VH_SOURCE_DIR + file + "\""), std::string::npos) << file;
	}
}

// The SDK archive, for mod authors: the header the consumer plugins of the tests are
// built on, byte for byte, its README, the licence and the changelog, and the test kit:
// the stand-in game beside the very DLL of the plugin's archive, with its read-me.
TEST(SdkArchive, HoldsTheHeaderItsReadmeTheLicenceTheChangelogAndTheTestKit)
{
	VH_NEEDS_PACKAGE();
	EXPECT_EQ(file_names(archive(sdk_zip())),
		(std::set<std::string>{ "include/Varnhollow/EditorID.h", "README.md", "LICENSE", "CHANGELOG.md",
			"testkit/VarnhollowTestGame.exe", "testkit/Varnhollow.dll", "testkit/README.md" }));
	const auto folder = unpacked(sdk_zip());
	EXPECT_EQ(read_file(folder / "include/Varnhollow/EditorID.h"), read_file(source_dir / "sdk/include/Varnhollow/EditorID.h"));
	EXPECT_EQ(read_file(folder / "LICENSE").rfind("MIT License", 0), 0u);
	EXPECT_EQ(read_file(folder / "CHANGELOG.md"), read_file(source_dir / "CHANGELOG.md"));
	EXPECT_EQ(read_file(folder / "testkit/README.md"), read_file(source_dir / "sdk/testkit/README.md"));
	EXPECT_EQ(read_file(folder / "testkit/Varnhollow.dll"), read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.dll"));
	const std::string readme = read_file(folder / "README.md");
	for (const char* name : { "GetFormEditorID", "GetFormIDByEditorID", "GetEditorIDCacheInfo", "include/Varnhollow/EditorID.h",
			 "testkit/README.md" }) {
		EXPECT_NE(readme.find(name), std::string::npos) << name;
	}
}

// The archive's own test kit, as unpacked, runs the SDK read-me's C example through the
// archive's Varnhollow.dll.
TEST(SdkArchive, TestKitRunsAPluginThroughItsVarnhollow)
{
	VH_NEEDS_PACKAGE();
	const auto kit = unpacked(sdk_zip()) / "testkit/VarnhollowTestGame.exe";
	const auto run = run_program(kit, { (bin_dir() / L"KitExampleC.dll").wstring() }, 60000);
	EXPECT_EQ(run.exit_code, 0u) << run.output;
	EXPECT_NE(run.output.find("GetFormEditorID(0x00000000) -> \"\""), std::string::npos) << run.output;
	EXPECT_NE(run.output.find("GetEditorIDCacheInfo(size 24) -> true, enabled 1, count 1, version " + version + ".0"),
		std::string::npos)
		<< run.output;
	EXPECT_NE(run.output.find("KitExampleC.dll ran through the game's start"), std::string::npos) << run.output;
}

// The tools archive, for the player's own folder: the Address Library checker with its
// usage text, the changelog, the licence and the licences of what is built into it.
TEST(ToolsArchive, HoldsTheCheckerItsUsageTheChangelogAndTheLicences)
{
	VH_NEEDS_PACKAGE();
	EXPECT_EQ(file_names(archive(tools_zip())), (std::set<std::string>{ "addrlib-check.exe", "addrlib-check.txt",
													"CHANGELOG.md", "LICENSE", "THIRD-PARTY-NOTICES.md" }));
	const auto folder = unpacked(tools_zip());

	EXPECT_EQ(read_file(folder / "addrlib-check.exe").substr(0, 2), "MZ");
	const std::string usage = read_file(folder / "addrlib-check.txt");
	// The checker's own --help: what it does, then how to call it.
	EXPECT_EQ(usage.rfind("Checks that the Address Library file FILE resolves every ID that Varnhollow uses.", 0), 0u) << usage;
	EXPECT_NE(usage.find("Usage: addrlib-check [OPTIONS] FILE"), std::string::npos) << usage;
	EXPECT_NE(usage.find("--help"), std::string::npos) << usage;
	EXPECT_NE(usage.find("--game"), std::string::npos) << usage;
	EXPECT_EQ(read_file(folder / "LICENSE").rfind("MIT License", 0), 0u);
	EXPECT_EQ(read_file(folder / "CHANGELOG.md"), read_file(source_dir / "CHANGELOG.md"));
}

namespace
{
	struct ChangelogEntry
	{
		std::string version;
		std::string date;
		std::vector<std::string> sections;   // "Added", "Fixed"...
		std::size_t items = 0;               // list items under the sections
	};

	// The entries of a changelog in the usual form: "## [version] - YYYY-MM-DD", then
	// "### Added" and the like, each with its list.
	std::vector<ChangelogEntry> changelog_entries(const std::string& text, std::vector<std::string>& problems)
	{
		std::vector<ChangelogEntry> entries;
		for (std::size_t at = 0; at < text.size();) {
			const auto end = std::min(text.find('\n', at), text.size());
			const std::string line = text.substr(at, end - at);
			at = end + 1;
			if (line.rfind("## ", 0) == 0) {
				ChangelogEntry entry;
				const auto close = line.find("] - ");
				if (line.rfind("## [", 0) != 0 || close == std::string::npos) {
					problems.push_back("not \"## [version] - date\": " + line);
					continue;
				}
				entry.version = line.substr(4, close - 4);
				entry.date = line.substr(close + 4);
				entries.push_back(entry);
			} else if (line.rfind("### ", 0) == 0) {
				if (entries.empty()) {
					problems.push_back("a section before any version: " + line);
					continue;
				}
				entries.back().sections.push_back(line.substr(4));
			} else if (line.rfind("- ", 0) == 0 && !entries.empty()) {
				if (entries.back().sections.empty()) {
					problems.push_back("an item of " + entries.back().version + " outside Added, Changed, Fixed...");
				}
				++entries.back().items;
			}
		}
		return entries;
	}

	bool is_date(const std::string& text)
	{
		if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
			return false;
		}
		for (const std::size_t digit : { 0, 1, 2, 3, 5, 6, 8, 9 }) {
			if (text[digit] < '0' || text[digit] > '9') {
				return false;
			}
		}
		const int month = std::stoi(text.substr(5, 2));
		const int day = std::stoi(text.substr(8, 2));
		return month >= 1 && month <= 12 && day >= 1 && day <= 31;
	}
}

// The changelog players and packagers read: every version dated, newest first, its
// changes under the usual headings, and the newest entry this release.
TEST(Changelog, ListsEveryVersionWithItsDateAndItsChangesUnderTheUsualHeadings)
{
	std::vector<std::string> problems;
	const auto entries = changelog_entries(read_file(source_dir / "CHANGELOG.md"), problems);
	EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
	ASSERT_FALSE(entries.empty()) << "CHANGELOG.md has no version entry";
	EXPECT_EQ(entries.front().version, version) << "the changelog's newest entry is not this version";

	const std::set<std::string> headings{ "Added", "Changed", "Deprecated", "Removed", "Fixed", "Security" };
	std::set<std::string> versions;
	for (std::size_t i = 0; i < entries.size(); ++i) {
		const auto& entry = entries[i];
		EXPECT_TRUE(versions.insert(entry.version).second) << entry.version << " has two entries";
		EXPECT_TRUE(is_date(entry.date)) << entry.version << " is dated \"" << entry.date << "\", not YYYY-MM-DD";
		if (i > 0) {
			EXPECT_LE(entry.date, entries[i - 1].date) << entry.version << " is newer than the entry above it";
		}
		EXPECT_FALSE(entry.sections.empty()) << entry.version << " lists no changes";
		for (const auto& section : entry.sections) {
			EXPECT_EQ(headings.count(section), 1u) << entry.version << " has a section \"" << section << "\"";
		}
		EXPECT_GT(entry.items, 0u) << entry.version;
	}
}

// The licences of what is built into the DLL and the checker, in both archives that hold
// them. Each library whose code the DLL's symbols name has its notice, as has each that
// the checker's source includes.
TEST(ThirdPartyNotices, NameEveryLibraryBuiltInAndTravelWithEachBinary)
{
	VH_NEEDS_PACKAGE();
	const std::string notices = read_file(source_dir / "THIRD-PARTY-NOTICES.md");
	ASSERT_FALSE(notices.empty());
	archive(main_zip());
	archive(tools_zip());
	EXPECT_EQ(read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow/THIRD-PARTY-NOTICES.md"), notices);
	EXPECT_EQ(read_file(unpacked(tools_zip()) / "THIRD-PARTY-NOTICES.md"), notices);

	std::set<std::string> needed;
	if (VH_SHIPS_BUILT_DLL) {
		const auto streams = pdb_streams(read_file(unpacked(symbols_zip()) / "SFSE/Plugins/Varnhollow.pdb"));
		ASSERT_TRUE(streams.has_value());
		const std::pair<const char*, const char*> libraries[] = {
			{ "/thirdparty/include/spdlog/", "## spdlog" },
			{ "/thirdparty/include/fmt/", "## {fmt}" },
			{ "/thirdparty/include/SimpleIni.h", "## SimpleIni" },
			{ "/thirdparty/include/boost/", "## Boost" },
			{ "/include/c++/", "## GCC runtime libraries" },
			{ "/x86_64-w64-mingw32/include/pthread.h", "## MinGW-w64 runtime" },
		};
		for (const auto& source : pdb_source_files(*streams)) {
			for (const auto& [path, heading] : libraries) {
				if (source.find(path) != std::string::npos) {
					needed.insert(heading);
				}
			}
		}
		EXPECT_EQ(needed.count("## spdlog"), 1u) << "the PDB names no spdlog source: the check looks in the wrong place";
	}
	// The static MinGW-w64 and GCC runtimes are in every binary of the cross build.
	needed.insert("## MinGW-w64 runtime");
	needed.insert("## GCC runtime libraries");
	if (read_file(source_dir / "tools/addrlib-check/main.cpp").find("#include <CLI/CLI.hpp>") != std::string::npos) {
		needed.insert("## CLI11");
	}
	for (const auto& heading : needed) {
		EXPECT_NE(notices.find("\n" + heading), std::string::npos) << "THIRD-PARTY-NOTICES.md lacks " << heading;
	}
	for (const char* text : { "Permission is hereby granted", "Redistribution and use in source and binary forms",
			 "GCC RUNTIME LIBRARY EXCEPTION" }) {
		EXPECT_NE(notices.find(text), std::string::npos) << text;
	}
}

// The packaged DLL, copied out of the archive into a game folder with no INI yet, loads,
// installs every feature, and writes at its first start the shipped INI, comment and all.
TEST(PackagedPlugin, LoadsInstallsEveryFeatureAndWritesTheShippedSettings)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const std::string shipped_ini = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini");
	const std::string comment = leading_comment(shipped_ini);
	ASSERT_FALSE(comment.empty());

	remove_log();
	StandInHost host(packaged_plugin());
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	ASSERT_FALSE(messages.empty());
	EXPECT_EQ(messages.front(), "Varnhollow v2.0.0.0");
	for (const auto& line : install_lines) {
		EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << "missing log line: " << line;
	}
	EXPECT_TRUE(message_boxes().empty());
	EXPECT_EQ(read_file(host.base_ini_path()), shipped_ini);
}

// A player who installed the archive starts the game with the shipped INI in place: the
// plugin reads it (a value changed in it counts) and leaves the file as it is, bytes and
// time stamp.
struct ShippedIniCase
{
	const char* name;
	std::string from;   // replaced in the shipped file by `to`
	std::string to;
	std::string missing_line;   // an install line the log must not show; empty for none
};

class ShippedIni : public testing::TestWithParam<ShippedIniCase>
{};

TEST_P(ShippedIni, IsReadAndNotRewritten)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const auto& c = GetParam();
	std::string ini = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini");
	if (!c.from.empty()) {
		const auto at = ini.find(c.from);
		ASSERT_NE(at, std::string::npos) << c.from;
		ini.replace(at, c.from.size(), c.to);
	}
	auto options = packaged_plugin();
	options.base_ini = ini;

	remove_log();
	StandInHost host(options);
	// A day old, as read back: the file system keeps its own precision.
	fs::last_write_time(host.base_ini_path(), fs::file_time_type::clock::now() - std::chrono::hours(24));
	const auto stamp = fs::last_write_time(host.base_ini_path());
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	for (const auto& line : install_lines) {
		const bool shown = std::find(messages.begin(), messages.end(), line) != messages.end();
		EXPECT_EQ(shown, line != c.missing_line) << line;
	}
	EXPECT_EQ(read_file(host.base_ini_path()), ini);
	EXPECT_EQ(fs::last_write_time(host.base_ini_path()), stamp) << "the plugin rewrote the shipped INI";
	EXPECT_FALSE(fs::exists(host.custom_ini_path()));
}

INSTANTIATE_TEST_SUITE_P(PackagedPlugin, ShippedIni,
	testing::Values(ShippedIniCase{ "AsShipped", "", "", "" },
		ShippedIniCase{ "WithATweakSwitchedOff", "bGrabWithoutStealing = true", "bGrabWithoutStealing = false",
			"\tInstalled GrabWithoutStealing" }),
	[](const testing::TestParamInfo<ShippedIniCase>& info) { return std::string(info.param.name); });

namespace
{
	// The texts between backticks, in order.
	std::vector<std::string> backticked(std::string_view text)
	{
		std::vector<std::string> found;
		for (std::size_t open = text.find('`'); open != std::string_view::npos;) {
			const auto close = text.find('`', open + 1);
			if (close == std::string_view::npos) {
				break;
			}
			found.emplace_back(text.substr(open + 1, close - open - 1));
			open = text.find('`', close + 1);
		}
		return found;
	}

	std::vector<std::string> lines_of(const std::string& text)
	{
		std::vector<std::string> lines;
		for (std::size_t at = 0; at < text.size();) {
			const auto end = std::min(text.find('\n', at), text.size());
			std::string line = text.substr(at, end - at);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			lines.push_back(line);
			at = end + 1;
		}
		return lines;
	}

	// The archives of this version as docs/developers.md lists them: each row of its table
	// whose first cell begins with an archive's name, and the files its second cell names.
	std::map<std::string, std::set<std::string>> documented_archives()
	{
		std::map<std::string, std::set<std::string>> archives;
		for (const auto& line : lines_of(read_file(source_dir / "docs/developers.md"))) {
			if (line.rfind("| `Varnhollow-", 0) != 0) {
				continue;
			}
			const auto cells_end = line.find('|', 1);
			const auto files_end = line.find('|', cells_end + 1);
			const auto name = backticked(line.substr(1, cells_end - 1)).front();
			const auto files = backticked(line.substr(cells_end + 1, files_end - cells_end - 1));
			archives[name].insert(files.begin(), files.end());
		}
		return archives;
	}

	// The paths of the README's first code block under "## Installing": the plugin's
	// archive as a player reads it.
	std::set<std::string> readme_install_list()
	{
		std::set<std::string> paths;
		bool in_section = false;
		bool in_block = false;
		for (const auto& line : lines_of(read_file(source_dir / "README.md"))) {
			if (line.rfind("## ", 0) == 0) {
				in_section = line == "## Installing";
			} else if (in_section && line.rfind("```", 0) == 0) {
				if (in_block) {
					break;
				}
				in_block = true;
			} else if (in_block && !line.empty()) {
				paths.insert(line);
			}
		}
		return paths;
	}

	// The anchor a Markdown heading gets: lower case, spaces to hyphens, punctuation gone.
	std::string anchor_of(std::string_view heading)
	{
		std::string anchor;
		for (const char c : heading) {
			if (c == ' ') {
				anchor += '-';
			} else if (c == '-' || c == '_' || std::isalnum(static_cast<unsigned char>(c))) {
				anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			}
		}
		return anchor;
	}

	// What a document in an archive refers to that the archive does not hold: a "see
	// `NAME`" that names no file beside it, a link to a file the archive lacks, or a link
	// to a heading the document lacks. Web links are the reader's to follow.
	std::vector<std::string> dangling_references(const std::set<std::string>& archived, const std::string& document,
		const std::string& text)
	{
		const auto slash = document.rfind('/');
		const std::string folder = slash == std::string::npos ? "" : document.substr(0, slash + 1);
		std::set<std::string> anchors;
		for (const auto& line : lines_of(text)) {
			if (line.rfind('#', 0) == 0) {
				anchors.insert(anchor_of(line.substr(line.find_first_not_of('#') + 1)));
			}
		}
		std::vector<std::string> dangling;
		for (std::size_t at = text.find("see `"); at != std::string::npos; at = text.find("see `", at + 1)) {
			const auto name = backticked(text.substr(at)).front();
			if (archived.count(folder + name) == 0) {
				dangling.push_back("see `" + name + "`");
			}
		}
		for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 1)) {
			const auto close = text.find(')', at);
			if (close == std::string::npos) {
				dangling.push_back("a link without its \")\"");
				break;
			}
			const std::string target = text.substr(at + 2, close - at - 2);
			if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
				continue;
			}
			if (target.rfind('#', 0) == 0) {
				if (anchors.count(target.substr(1)) == 0) {
					dangling.push_back("a link to " + target);
				}
			} else if (archived.count(folder + target.substr(0, target.find('#'))) == 0) {
				dangling.push_back("a link to " + target);
			}
		}
		return dangling;
	}
}

// What docs/developers.md lists of each archive, and what the README lists of the
// plugin's, is what the archives hold, file for file; every archive of this version is
// listed. A GCC build ships Varnhollow.debug where the list says Varnhollow.pdb.
TEST(ReleaseArchives, HoldWhatTheDocsList)
{
	VH_NEEDS_PACKAGE();
	auto documented = documented_archives();
	ASSERT_FALSE(documented.empty()) << "docs/developers.md lists no archive";
	if (!VH_SHIPS_BUILT_DLL) {
		auto& symbols = documented[symbols_zip().filename().string()];
		if (symbols.erase("SFSE/Plugins/Varnhollow.pdb") == 1) {
			symbols.insert("SFSE/Plugins/Varnhollow.debug");
		}
	}
	std::set<std::string> packaged;
	for (const auto& entry : fs::directory_iterator(package_dir)) {
		const auto name = entry.path().filename().string();
		if (entry.path().extension() == ".zip" && name.rfind("Varnhollow-" + version, 0) == 0) {
			packaged.insert(name);
		}
	}
	std::set<std::string> listed;
	for (const auto& [name, files] : documented) {
		listed.insert(name);
	}
	EXPECT_EQ(listed, packaged) << "docs/developers.md lists other archives than the package target makes";
	for (const auto& [name, files] : documented) {
		if (packaged.count(name) == 1) {
			EXPECT_EQ(files, file_names(archive(package_dir / name))) << name << " holds other files than docs/developers.md lists";
		}
	}
	EXPECT_EQ(readme_install_list(), file_names(archive(main_zip())))
		<< "the README's list under \"## Installing\" is not what " << main_zip() << " holds";
}

// Beside each archive's notices lies the licence they refer to, and no document in an
// archive refers to a file or heading that the archive does not hold.
TEST(ReleaseArchives, HoldWhatTheirDocumentsReferTo)
{
	VH_NEEDS_PACKAGE();
	for (const auto& zip : { main_zip(), symbols_zip(), tools_zip(), sdk_zip() }) {
		const auto archived = file_names(archive(zip));
		for (const auto& name : archived) {
			const auto extension = fs::path(name).extension();
			if (extension != ".md" && extension != ".txt") {
				continue;
			}
			const auto text = read_file(unpacked(zip) / fs::path(name));
			EXPECT_EQ(dangling_references(archived, name, text), std::vector<std::string>{})
				<< name << " in " << zip.filename() << " refers to what the archive does not hold";
			if (fs::path(name).filename() == "THIRD-PARTY-NOTICES.md") {
				const auto folder = name.substr(0, name.size() - std::string("THIRD-PARTY-NOTICES.md").size());
				EXPECT_EQ(archived.count(folder + "LICENSE"), 1u) << zip.filename() << ": no LICENSE beside " << name;
			}
		}
	}
}

// The plugin's archive holds a read-me for players: the README up to its section for
// mod authors, which the players' part ends before; and the changelog and the licence,
// byte for byte.
TEST(ReleaseArchive, HoldsThePlayersReadmeTheChangelogAndTheLicence)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const auto folder = unpacked(main_zip()) / "SFSE/Plugins/Varnhollow";
	const std::string readme = read_file(source_dir / "README.md");
	const auto players_end = readme.find("\n## For mod authors\n");
	ASSERT_NE(players_end, std::string::npos) << "README.md has no section \"## For mod authors\"";
	auto players_part = readme.substr(0, players_end);
	while (!players_part.empty() && players_part.back() == '\n') {
		players_part.pop_back();
	}
	const std::string shipped = read_file(folder / "README.md");
	EXPECT_EQ(shipped, players_part + "\n") << "the archive's read-me is not the README's part for players: package again";
	for (const char* heading : { "## Requirements", "## Installing", "## Settings", "## After a game update", "## The log" }) {
		EXPECT_NE(shipped.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
	}
	EXPECT_EQ(shipped.find("## For developers"), std::string::npos);
	EXPECT_EQ(read_file(folder / "CHANGELOG.md"), read_file(source_dir / "CHANGELOG.md"));
	EXPECT_EQ(read_file(folder / "LICENSE"), read_file(source_dir / "LICENSE"));
}

// The keys as the README shows them are the shipped file's, comments, order and blank
// lines alike.
TEST(ReleaseArchive, ReadmeShowsTheKeysAsTheShippedIniHoldsThem)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const std::string readme = read_file(source_dir / "README.md");
	const std::string lead = "The keys, as `Varnhollow.ini` lists them:\n\n```ini\n";
	const auto from = readme.find(lead);
	ASSERT_NE(from, std::string::npos) << "README.md does not show the keys after: " << lead;
	const auto begin = from + lead.size();
	const std::string keys = readme.substr(begin, readme.find("```", begin) - begin);
	std::string shipped;
	for (const auto& line : lines_of(read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini"))) {
		shipped += line + "\n";
	}
	EXPECT_NE(shipped.find(keys), std::string::npos) << "the shipped Varnhollow.ini does not hold, as the README shows it:\n"
													  << keys;
	EXPECT_NE(keys.find("bDisableSpaceshipDockingIMOD = true"), std::string::npos) << keys;
}
