// The release archives as a mod manager and a player meet them: what the two zips hold
// (read from their central directories), and the packaged DLL, as unpacked from the
// archive, loaded by the stand-in host into this program.
//
// The archives are made by the build's package target, which also unpacks them into
// package/unpacked/; without them the tests are skipped.

#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "Host.h"
#include "Log.h"

using namespace vh::test;
namespace fs = std::filesystem;

namespace
{
	// Resolved while the current directory is still the build's: hosts move it.
	const fs::path package_dir = fs::absolute(VH_PACKAGE_DIR);
	const std::string version = VH_PROJECT_VERSION;

	fs::path main_zip() { return package_dir / ("Varnhollow-" + version + ".zip"); }
	fs::path symbols_zip() { return package_dir / ("Varnhollow-" + version + "-symbols.zip"); }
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

#define VH_NEEDS_PACKAGE()                                                                                   \
	if (!fs::exists(main_zip()) || !fs::exists(symbols_zip())) {                                             \
		GTEST_SKIP() << "no release archives in " << package_dir << ": build the package target first";     \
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
}

// Mod managers install an archive into the game's Data folder: every path starts at
// SFSE/, and the archive holds the plugin and its default INI, nothing of the player's
// (the custom INI) and nothing of another download (the Address Library).
TEST(ReleaseArchive, HoldsThePluginAndItsDefaultIniUnderSfsePlugins)
{
	VH_NEEDS_PACKAGE();
	const auto entries = archive(main_zip());
	EXPECT_EQ(file_names(entries), (std::set<std::string>{ "SFSE/Plugins/Varnhollow.dll", "SFSE/Plugins/Varnhollow.ini" }));
	for (const auto& entry : entries) {
		EXPECT_EQ(entry.name.rfind("SFSE/", 0), 0u) << entry.name;
		EXPECT_TRUE(entry.method == 0 || entry.method == 8) << entry.name << " uses compression method " << entry.method;
	}
}

TEST(ReleaseArchive, SymbolsTravelApartAndTheDllPointsAtThem)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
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

// The packaged DLL, copied out of the archive into a game folder with no INI yet, loads,
// installs every feature, and writes at its first start exactly the INI that ships.
TEST(PackagedPlugin, LoadsInstallsEveryFeatureAndWritesTheShippedIni)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	const std::string shipped_ini = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini");
	ASSERT_FALSE(shipped_ini.empty());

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
// plugin reads it as all on and leaves its bytes as they are.
TEST(PackagedPlugin, KeepsTheShippedIniAsItIs)
{
	VH_NEEDS_PACKAGE();
	archive(main_zip());
	auto options = packaged_plugin();
	options.base_ini = read_file(unpacked(main_zip()) / "SFSE/Plugins/Varnhollow.ini");

	remove_log();
	StandInHost host(options);
	ASSERT_TRUE(host.load());
	host.post_load();

	const auto messages = log_messages();
	for (const auto& line : install_lines) {
		EXPECT_NE(std::find(messages.begin(), messages.end(), line), messages.end()) << "missing log line: " << line;
	}
	EXPECT_EQ(read_file(host.base_ini_path()), *options.base_ini);
	EXPECT_FALSE(fs::exists(host.custom_ini_path()));
}
