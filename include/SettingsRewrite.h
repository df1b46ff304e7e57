#pragma once
// The record of a rewrite of the base file, which the plugin keeps beside the file as
// "<name>.new" while it writes the file itself: the bytes the rewrite started from and
// the bytes it writes, each with its size and fingerprint. A start that finds a record
// left over judges the base file by it: the rewrite is finished only while the file
// still holds the bytes it started from, the new bytes, or a mix of the two such as a
// write cut short leaves. Anything else was written by someone else since (the user, a
// mod manager) and stays as it is. Pure: no file is touched here; callers on any thread.
//
// Once the base file holds the new bytes, the record's first line becomes "Varnhollow
// settings written" (as long, written in place): from then on the rewrite is complete,
// and any other bytes in the file are someone else's, even ones a cut-short write could
// have left, such as the new text without its end.
//
// Layout, text lines ended by LF, then the two texts back to back:
//     Varnhollow settings rewrite
//     from <size> <fingerprint>
//     to <size> <fingerprint>
//     <empty line>
//     <the bytes it started from><the bytes it writes>
// Sizes are decimal, fingerprints 16 hexadecimal digits (64-bit FNV-1a).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace SettingsRewrite
{
	std::uint64_t fingerprint(std::string_view bytes);

	// The record of a rewrite from `from` to `to`.
	std::string record(std::string_view from, std::string_view to);

	// The first line of a record whose rewrite is complete, written over the record's
	// first bytes: it is as long as the line it replaces.
	inline constexpr std::string_view written_mark = "Varnhollow settings written\n";

	// A record as read back: views into the bytes it was read from.
	struct Record
	{
		std::string_view from;
		std::string_view to;
		bool written = false;   // marked: the base file has held `to`
	};

	// Why bytes are no record that may be finished.
	enum class Fault
	{
		empty,        // no bytes at all
		damaged,      // not this layout, cut short, longer than it says, or a fingerprint that does not match
		lines_lost,   // the new text lacks a line of the text it was made from, as no rewrite of the plugin does
	};

	std::variant<Record, Fault> read_record(std::string_view bytes);

	// Where the base file stands against a record.
	enum class Standing
	{
		from,      // it holds the bytes the rewrite started from
		to,        // it holds the new bytes: the rewrite is complete
		between,   // every byte is the one it had or the one the rewrite puts there: a write cut short
		           // (never for a marked record)
		changed,   // anything else
	};

	Standing judge(const Record& record, std::string_view file);
}
