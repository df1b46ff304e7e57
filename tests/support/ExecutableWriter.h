#pragma once
// Writes a small 64-bit Windows executable as a file's bytes, for the checker's tests and
// the fuzzer's seeds: a .text section, a read-only .rdata section and, when a version is
// given, a .rsrc section whose version resource carries it as ProductVersion in block
// 040904B0. Platform-free: the file is only ever read, never run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vh::test
{
	struct ExecutableShape
	{
		std::optional<std::string> product_version = "1.15.216.0";   // none: no version resource
		std::uint32_t text_size = 0x200;
	};

	[[nodiscard]] std::vector<std::uint8_t> write_executable(const ExecutableShape& shape = {});

	// Where the named section's bytes start in the file written for `shape`.
	[[nodiscard]] std::uint32_t section_file_offset(const ExecutableShape& shape, const std::string& name);
	// The end of the section table.
	[[nodiscard]] std::uint32_t headers_end(const ExecutableShape& shape);
}
