// The checker's reader of a game executable on any bytes, read as a file of that size.
// Input: one selector byte (bit 0: the read at one chosen offset fails, as a disk error
// would; bits 1 to 7: that offset, in steps of 64 bytes), then the file. Whatever the
// bytes, the reader must not crash, hang or read past the file; every refusal says why;
// an accepted file gives an image whose every section can be read through the checks,
// and the type-name reader answers for any table address without reading past the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <span>

#include "Game/Patches.h"
#include "REL/GameFile.h"
#include "REL/PatchCheck.h"

namespace
{
	void require(bool condition)
	{
		if (!condition) {
			std::abort();
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const std::uint8_t selector = data[0];
	const std::span<const std::uint8_t> file(data + 1, size - 1);
	const bool fail_one = (selector & 1) != 0;
	const std::uint64_t failing = static_cast<std::uint64_t>(selector >> 1) * 64;

	REL::gamefile::ByteSource source;
	source.size = file.size();
	source.read = [file, fail_one, failing](std::uint64_t offset, std::span<std::uint8_t> out) {
		require(offset <= file.size() && file.size() - offset >= out.size());
		if (fail_one && offset <= failing && failing < offset + out.size()) {
			return false;
		}
		std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
		return true;
	};

	const auto opened = REL::gamefile::open(source);
	if (opened.problem != REL::gamefile::Problem::none) {
		require(!opened.cause.empty() && !opened.image);
		return 0;
	}
	require(opened.image.has_value());
	const auto& image = *opened.image;

	// Every feature's checks, with every ID at a spot of the image chosen by the input.
	REL::check::Claims claims;
	for (const auto& feature : Game::feature_patches()) {
		(void)REL::check::check_feature(
			image, feature,
			[&](std::uint64_t id) -> std::optional<std::uint64_t> {
				return image.layout.image_size == 0 ? 0 : (id * 8) % image.layout.image_size;
			},
			claims);
	}
	for (const auto& section : image.layout.sections) {
		(void)REL::check::type_name(image, image.base + section.rva + 8);
	}
	return 0;
}
