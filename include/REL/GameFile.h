#pragma once
// A game executable read as a file, never run: the checker's view of the game. The file
// is judged from its headers first (a 64-bit Windows executable, its section table, its
// sections' bytes all present), then its version is read from its version resource, and
// each section's bytes are read from the file only when a check asks for them, a few at a
// time: the file is never read whole.
//
// `ByteSource` is how bytes reach it: the file's size and a read at an offset. The
// checker gives one over a file; the fuzzer one over memory. Free of Windows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "REL/PatchCheck.h"
#include "REL/Version.h"

namespace REL::gamefile
{
	struct ByteSource
	{
		std::uint64_t size = 0;
		// Fills `out` with the bytes at `offset` (which, with out.size(), lies within
		// `size`); false on a read error.
		std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)> read;
	};

	enum class Problem
	{
		none,
		unreadable,       // a read failed
		cut_short,        // the headers promise bytes the file does not hold
		not_executable,   // not a 64-bit Windows (x86-64 PE) executable
		no_version,       // no version resource, or no game version in it
	};

	struct Opened
	{
		Problem problem = Problem::none;
		std::string cause;   // what is wrong, in a user's words; empty when nothing is
		std::optional<check::GameImage> image;
		Version version;
		// Set when a read of the image's bytes failed during the checks: the answers
		// since then are not the file's.
		std::shared_ptr<bool> read_failed = std::make_shared<bool>(false);
	};

	// Judges the file from its headers, reads its ProductVersion (block 040904B0 of its
	// version resource, as the plugin reads the running game's), and gives the image
	// whose reads go to `source` as needed. `source` is kept in the image.
	[[nodiscard]] Opened open(ByteSource source);

	// The ProductVersion text of a version resource's bytes (VS_VERSIONINFO), block
	// 040904B0; empty when there is none.
	[[nodiscard]] std::optional<std::string> product_version_text(std::span<const std::uint8_t> resource);
}
