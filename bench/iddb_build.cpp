// Building the Address Library database from a packed file, in the stand-in game with
// the real plugin (its probe build), against the floor of the same input and output:
//
// - build: the first lookup of a freshly loaded plugin opens the file, reads its
//   header, makes the shared mapping, decodes every entry into it, puts it in order,
//   then ~370 more lookups follow (about as many as the plugin makes at start-up);
// - floor: read the same file whole, make a mapping of the same size and copy an
//   already decoded 16-byte table into it.
//
// For 250,000 and 1,000,000 entries, written in ID order (as Address Library files
// are) and, for comparison, shuffled (so the table must be sorted). Goal: the build of
// a file in ID order within 1.15x of the floor. Each figure is the median of several
// runs; the plugin is unloaded between runs, which closes its mapping, so each run
// unpacks afresh.
//
// Run it from a Release build: wine64 bench_iddb_build.exe [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include "AddressLibraryWriter.h"
#include "Host.h"

using Clock = std::chrono::steady_clock;

namespace
{
	using Entries = std::vector<vh::test::AddressEntry>;

	// IDs rising in small steps, offsets spread over an executable of ~100 MB, 8-byte
	// aligned mostly, as a game's table looks.
	Entries make_entries(std::size_t count, bool shuffled)
	{
		std::mt19937_64 random(count);
		Entries entries;
		entries.reserve(count);
		std::uint64_t id = 0;
		for (std::size_t i = 0; i < count; ++i) {
			id += 1 + (random() % 4 == 0 ? random() % 16 : 0);
			const std::uint64_t offset = 0x1000 + (random() % 0x6000000) * (random() % 8 == 0 ? 1 : 8) / 8 * 8;
			entries.push_back({ id, offset });
		}
		if (shuffled) {
			std::shuffle(entries.begin(), entries.end(), random);
		}
		return entries;
	}

	double median(std::vector<double> values)
	{
		std::sort(values.begin(), values.end());
		return values[values.size() / 2];
	}

	double ms_since(Clock::time_point start)
	{
		return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
	}

	using OffsetFunction = std::uint64_t(std::uint64_t);

	struct Lookup
	{
		std::uint64_t id;
		std::uint64_t offset;   // what the file gives it
	};

	// One run of the plugin: load it, time the first lookup (which builds everything)
	// and the rest, unload it. A wrong offset ends the program with exit code 3.
	double build_once(const std::filesystem::path& plugin, const std::vector<Lookup>& lookups, std::uint64_t& check)
	{
		const HMODULE module = ::LoadLibraryW(plugin.c_str());
		if (module == nullptr) {
			std::fprintf(stderr, "cannot load %ls\n", plugin.c_str());
			std::exit(1);
		}
		vh::test::redirect_message_boxes(module);
		const auto base = reinterpret_cast<std::uintptr_t (*)()>(reinterpret_cast<void*>(::GetProcAddress(module, "VarnhollowProbe_ModuleBase")));
		const auto offset = reinterpret_cast<OffsetFunction*>(reinterpret_cast<void*>(::GetProcAddress(module, "VarnhollowProbe_Offset")));
		base();   // the game module is not part of the database's cost

		std::vector<std::uint64_t> answers(lookups.size());
		const auto start = Clock::now();
		for (std::size_t i = 0; i < lookups.size(); ++i) {
			answers[i] = offset(lookups[i].id);
		}
		const double elapsed = ms_since(start);
		::FreeLibrary(module);
		for (std::size_t i = 0; i < lookups.size(); ++i) {
			if (answers[i] != lookups[i].offset) {
				std::fprintf(stderr, "!! ID %llu: the database answered 0x%llX, the file gives 0x%llX\n",
					static_cast<unsigned long long>(lookups[i].id), static_cast<unsigned long long>(answers[i]),
					static_cast<unsigned long long>(lookups[i].offset));
				std::exit(3);
			}
			check += answers[i];
		}
		return elapsed;
	}

	// The least any reader must do: read the file, make the table's mapping, write
	// the table into it.
	double floor_once(const std::filesystem::path& file, const std::vector<std::uint8_t>& table, std::uint64_t& check)
	{
		const auto start = Clock::now();
		const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_NORMAL, nullptr);
		LARGE_INTEGER size{};
		::GetFileSizeEx(handle, &size);
		std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
		DWORD got = 0;
		::ReadFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
		::CloseHandle(handle);

		const HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
			static_cast<DWORD>(table.size()), "VARNHOLLOW_BENCH_FLOOR");
		void* view = ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, table.size());
		std::memcpy(view, table.data(), table.size());
		const double elapsed = ms_since(start);

		check += bytes[got / 2] + static_cast<const std::uint8_t*>(view)[table.size() / 2];
		::UnmapViewOfFile(view);
		::CloseHandle(mapping);
		return elapsed;
	}

	void run(std::size_t count, bool shuffled, int runs)
	{
		const auto entries = make_entries(count, shuffled);
		const auto file_bytes = vh::test::write_v2(entries);

		// A game folder of its own with a copy of the probe plugin and the file.
		const auto plugins = vh::test::fresh_dir(L"vh-bench-iddb") / L"Data" / L"SFSE" / L"Plugins";
		std::filesystem::create_directories(plugins);
		const auto plugin = plugins / L"VarnhollowProbe.dll";
		std::filesystem::copy_file(vh::test::bin_dir() / L"VarnhollowProbe.dll", plugin);
		const auto file = plugins / L"versionlib-1-15-216-0.bin";
		vh::test::write_file(file, std::string_view(reinterpret_cast<const char*>(file_bytes.data()), file_bytes.size()));

		auto sorted = entries;
		std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
		std::vector<std::uint8_t> table(sorted.size() * 16);
		std::memcpy(table.data(), sorted.data(), table.size());

		std::mt19937_64 random(7);
		// IDs are distinct here, so each has one offset.
		std::vector<Lookup> lookups;
		for (int i = 0; i < 370; ++i) {
			const auto& entry = entries[random() % entries.size()];
			lookups.push_back({ entry.id, entry.offset });
		}

		std::uint64_t check = 0;
		std::vector<double> build;
		std::vector<double> floor;
		// One warm-up of each puts the file in the system's cache for both.
		build_once(plugin, lookups, check);
		floor_once(file, table, check);
		for (int i = 0; i < runs; ++i) {
			build.push_back(build_once(plugin, lookups, check));
			floor.push_back(floor_once(file, table, check));
		}
		const double b = median(build);
		const double f = median(floor);
		std::printf("%9zu entries %-9s file %6.2f MB  build %8.2f ms  floor %8.2f ms  ratio %5.2fx  %s   (%llx)\n", count,
			shuffled ? "shuffled" : "in order", file_bytes.size() / 1e6, b, f, b / f,
			shuffled ? "(info)" : (b <= 1.15 * f ? "ok: within 1.15x" : "ABOVE 1.15x"), static_cast<unsigned long long>(check & 0xF));
	}
}

int main(int argc, char** argv)
{
	const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
	std::printf("Address Library build from a packed file, median of %d runs\n", runs);
	for (const std::size_t count : { 250'000u, 1'000'000u }) {
		run(count, false, runs);
		run(count, true, runs);
	}
	return 0;
}
