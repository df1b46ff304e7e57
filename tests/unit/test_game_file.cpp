// The checker's reader of a game executable, over bytes in memory: a read that fails at
// any point of the file (as a disk error would) is refused as unreadable, never taken
// for a changed game; the version comes from the version resource; only the bytes asked
// for are read.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "ExecutableWriter.h"
#include "REL/GameFile.h"

namespace
{
	using REL::gamefile::Problem;

	struct Reads
	{
		std::vector<std::uint8_t> file;
		std::optional<std::uint64_t> failing;   // a read that covers this offset fails
		std::uint64_t bytes_read = 0;
	};

	REL::gamefile::ByteSource source_of(const std::shared_ptr<Reads>& reads)
	{
		return { reads->file.size(), [reads](std::uint64_t offset, std::span<std::uint8_t> out) {
					EXPECT_LE(offset + out.size(), reads->file.size());
					if (reads->failing && offset <= *reads->failing && *reads->failing < offset + out.size()) {
						return false;
					}
					std::copy_n(reads->file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
					reads->bytes_read += out.size();
					return true;
				} };
	}
}

TEST(GameFile, ReadsTheVersionFromTheVersionResource)
{
	auto reads = std::make_shared<Reads>();
	reads->file = vh::test::write_executable({ .product_version = "1.15.222.0" });
	const auto opened = REL::gamefile::open(source_of(reads));
	ASSERT_EQ(opened.problem, Problem::none) << opened.cause;
	EXPECT_EQ(opened.version, REL::Version(1, 15, 222, 0));
	ASSERT_TRUE(opened.image.has_value());
	// The headers and the resource, not the sections the checks have not asked for.
	EXPECT_LT(reads->bytes_read, reads->file.size());
}

TEST(GameFile, AFailedReadAnywhereIsUnreadable)
{
	const vh::test::ExecutableShape shape;
	const auto file = vh::test::write_executable(shape);
	const auto rsrc = vh::test::section_file_offset(shape, ".rsrc");
	for (const std::uint64_t failing : { std::uint64_t{ 0 }, std::uint64_t{ 0x3C }, std::uint64_t{ 64 },
			 std::uint64_t{ vh::test::headers_end(shape) - 1 }, std::uint64_t{ rsrc }, std::uint64_t{ rsrc + 0x60 } }) {
		SCOPED_TRACE(failing);
		auto reads = std::make_shared<Reads>();
		reads->file = file;
		reads->failing = failing;
		const auto opened = REL::gamefile::open(source_of(reads));
		EXPECT_EQ(opened.problem, Problem::unreadable) << opened.cause;
		EXPECT_FALSE(opened.image.has_value());
		EXPECT_NE(opened.cause.find("failed"), std::string::npos) << opened.cause;
	}

	// A read of a section's bytes that fails during the checks is marked, and reads as zero.
	auto reads = std::make_shared<Reads>();
	reads->file = file;
	const auto opened = REL::gamefile::open(source_of(reads));
	ASSERT_TRUE(opened.image.has_value());
	const auto text = vh::test::section_file_offset(shape, ".text");
	reads->failing = text;
	std::array<std::uint8_t, 4> bytes{ 1, 2, 3, 4 };
	opened.image->read(opened.image->base + opened.image->layout.sections[0].rva, bytes);
	EXPECT_TRUE(*opened.read_failed);
	EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{}));
}
