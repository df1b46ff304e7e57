// Seed inputs for exe_fuzzer, one file each, into the folder given: a selector byte (0:
// every read succeeds) and then a small 64-bit Windows executable of the tests' writer,
// with a version resource, without one, and cut short at its headers and inside .text.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExecutableWriter.h"

namespace
{
	void write(const std::filesystem::path& folder, const std::string& name, std::uint8_t selector,
		const std::vector<std::uint8_t>& file)
	{
		std::ofstream out(folder / name, std::ios::binary);
		out.put(static_cast<char>(selector));
		out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
	}
}

int main(int argc, char** argv)
{
	if (argc < 2) {
		return 64;
	}
	const std::filesystem::path folder(argv[1]);
	const vh::test::ExecutableShape with_version;
	const vh::test::ExecutableShape without_version{ .product_version = std::nullopt };
	const auto good = vh::test::write_executable(with_version);
	write(folder, "with-version", 0, good);
	write(folder, "without-version", 0, vh::test::write_executable(without_version));
	write(folder, "next-version", 0, vh::test::write_executable({ .product_version = "1.15.222.0" }));
	write(folder, "cut-after-headers", 0,
		std::vector<std::uint8_t>(good.begin(), good.begin() + vh::test::headers_end(with_version)));
	write(folder, "cut-in-text", 0,
		std::vector<std::uint8_t>(good.begin(), good.begin() + vh::test::section_file_offset(with_version, ".text") + 16));
	write(folder, "read-error-in-resource", static_cast<std::uint8_t>(1 | ((vh::test::section_file_offset(with_version, ".rsrc") / 64) << 1)),
		good);
	return 0;
}
