// Seed inputs for iddb_fuzzer, one file each, into the folder given: a selector byte
// (1: format 0 by name, 0: by the format field) and then an Address Library file of each
// format, including the packed worked example and files with every entry code.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "AddressLibraryWriter.h"

namespace
{
	using Bytes = std::vector<std::uint8_t>;
	using Entries = std::vector<vh::test::AddressEntry>;

	void write(const std::filesystem::path& folder, const std::string& name, std::uint8_t selector, const Bytes& file)
	{
		std::ofstream out(folder / name, std::ios::binary);
		out.put(static_cast<char>(selector));
		out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
	}

	// IDs and offsets that take every code: steps of one, small and large moves up and
	// down, absolute 16-, 32- and 64-bit values, offsets scaled and not.
	Entries every_code()
	{
		return { { 1, 0x1000 }, { 2, 0x1008 }, { 40, 0x1010 }, { 20, 0x0FF0 }, { 3000, 0x9000 }, { 1000, 0x1000 },
			{ 0x9999, 0x123 }, { 0x12345678, 0x1'2345'6788 }, { 0x1'0000'0001, 0xFFFF'FFFF'FFFF'FFF0 }, { 7, 7 },
			{ 7, 9 } };
	}

	Entries random_entries(std::size_t count, unsigned seed)
	{
		std::mt19937_64 random(seed);
		Entries entries;
		std::uint64_t id = 0;
		for (std::size_t i = 0; i < count; ++i) {
			id += 1 + random() % 3;
			entries.push_back({ id, 0x1000 + (random() % 0x10000) * 8 });
		}
		return entries;
	}
}

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
		return 2;
	}
	const std::filesystem::path folder = argv[1];
	std::filesystem::create_directories(folder);

	const Bytes worked{ 0x76, 0x64, 0x00, 0x00, 0x10, 0x00, 0x00, 0x91, 0xA2, 0x05, 0x03, 0x43, 0x02, 0x20, 0x00 };
	write(folder, "v2_worked_example", 0, vh::test::write_packed({ .address_count = 4 }, worked));
	write(folder, "v2_every_code", 0, vh::test::write_v2(every_code()));
	write(folder, "v1_every_code_unscaled", 0, vh::test::write_v2(every_code(), vh::test::game_version, 1, 0));
	write(folder, "v2_pointer_size_4", 0, vh::test::write_v2(every_code(), vh::test::game_version, 2, 4, ""));
	write(folder, "v2_random", 0, vh::test::write_v2(random_entries(200, 1)));
	write(folder, "v2_other_version", 0, vh::test::write_v2(every_code(), { 1, 15, 215, 0 }));
	write(folder, "v5_random", 0, vh::test::write_v5(random_entries(50, 2)));
	write(folder, "v5_small", 0, vh::test::write_v5_elements(std::vector<std::uint32_t>{ 0x10, 0, 0x30 }));
	write(folder, "v0_random", 1, vh::test::write_v0(random_entries(50, 3)));
	write(folder, "v0_count_beyond", 1, vh::test::with_v0_count(vh::test::write_v0(every_code()), 1000));
	return 0;
}
