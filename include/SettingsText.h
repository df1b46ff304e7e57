#pragma once
// The settings file as lines: how its bytes decode, how each line reads the way
// SimpleIni reads it, and the few edits the plugin makes to the base file. Every line the
// user wrote stays, in order and byte for byte; an edit only adds lines, or puts a new
// word in place of a value. Free of Windows and of SimpleIni; callers on any thread.
//
// Lines are read as SimpleIni reads them: a line ends at CR LF, CR or LF; spaces and tabs
// around names and values do not count; a line whose first character is ";" or "#" is a
// comment; "[name]" opens a section (anything after the "]" is ignored); "name = value"
// sets a key; anything else is skipped. A "[" line without its "]" leaves the keys below
// it in a section that matches no name, up to the next header; a "[" alone on its line
// takes the next line that is not blank for its name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SettingsText
{
	enum class Encoding
	{
		utf8,       // no byte-order mark
		utf8_bom,   // EF BB BF
		utf16le,    // FF FE
		utf16be,    // FE FF
	};

	// The file's text as UTF-8, without its byte-order marks and NUL bytes.
	struct Decoded
	{
		std::string text;
		Encoding encoding = Encoding::utf8;
		// UTF-8 marks at the start: an editor that saved a marked file as "UTF-8 with
		// BOM" gives it a second one. A rewrite keeps as many as it found.
		std::size_t marks = 0;
		// UTF-16 told by its bytes alone, without a byte-order mark.
		bool unmarked_utf16 = false;
		// The line (counted from 1) of the first NUL byte. SimpleIni would stop reading
		// there; the text is read without them, as if they were not there.
		std::optional<std::size_t> nul_line;
	};

	// UTF-16 text becomes UTF-8; a broken surrogate or a lone last byte becomes U+FFFD.
	// It is told by its byte-order mark, or, without one, by its bytes where they show it
	// plainly: ASCII text in which every second byte is 0. UTF-8 text loses its
	// byte-order marks (one or more); any text loses its NUL bytes.
	Decoded decode(std::string_view bytes);

	struct Line
	{
		std::string_view content;   // without its line end
		std::string_view ending;    // "\r\n", "\r", "\n", or empty on a last line without one
	};

	std::vector<Line> split_lines(std::string_view text);

	enum class Kind
	{
		blank,
		comment,
		header,          // "[name]"
		broken_header,   // "[name" with no "]"
		key,             // "name = value"
		other,           // skipped by the reader
	};

	struct Parsed
	{
		Kind kind = Kind::other;
		std::string_view name;        // header: the section; key: the key
		std::string_view value;       // key: the value, spaces around it trimmed
		std::size_t value_at = 0;     // key: where the value starts in the line
	};

	Parsed parse_line(const Line& line);

	// Names compare as SimpleIni compares them: ASCII letters in either case.
	bool same_name(std::string_view a, std::string_view b);

	// How many letters must be added, removed, changed or swapped with a neighbour to
	// turn one name into the other, letter case aside.
	std::size_t name_distance(std::string_view a, std::string_view b);

	// A value as a setting word: true, 1, yes and on are true; false, 0, no and off are
	// false; each in any letter case. A note after the word, begun by ";" or "#" after a
	// space or tab, is the user's and is not read. Anything else is no setting word.
	std::optional<bool> read_word(std::string_view value);

	// Whether `after` holds every line of `before`, in order and byte for byte, but for the
	// value of a key line, which may have been replaced by "true" or "false", and a last
	// line without its end, which may have been given one: what an edit of the plugin's
	// own always leaves. Both are decoded texts, without a byte-order mark.
	bool keeps_every_line(std::string_view before, std::string_view after);

	// One of the plugin's keys as it stands in a text.
	struct IniKey
	{
		std::string_view section;
		std::string_view name;
		std::string_view comment;   // written on its own line above a key that is added
	};

	struct Occurrence
	{
		std::size_t line = 0;   // index into the lines
		std::string_view value;
	};

	// Where a key appears outside its own section.
	struct Misplaced
	{
		std::size_t line = 0;
		std::string_view name;      // as written
		std::string_view section;   // the section it sits in, as written; empty before any header
		bool broken_header = false; // it sits below a "[" line without its "]"
		bool root = false;          // it sits before any section
	};

	// A key under one of the plugin's own sections that is none of its keys: a
	// misspelling, most likely, which the plugin would otherwise pass over in silence.
	struct Unknown
	{
		std::size_t line = 0;
		std::string_view name;      // as written
		std::string_view section;   // as written
	};

	// A line that starts with one of the keys but is skipped, having no "=".
	struct Unread
	{
		std::size_t line = 0;
		std::string_view content;
		std::size_t key = 0;   // index into the IniKeys
	};

	// A text read line by line, with what it holds of the plugin's keys.
	struct Layout
	{
		std::vector<Line> lines;
		std::vector<Parsed> parsed;
		std::vector<std::optional<Occurrence>> keys;   // per IniKey: the copy that counts (the last)
		std::vector<Misplaced> misplaced;
		std::vector<Unknown> unknown;
		std::vector<Unread> unread;
		// The first line that holds a "[" alone: the reader takes the next line that is
		// not blank for the section's name, so that nothing may be added after it.
		std::optional<std::size_t> lone_bracket;
	};

	Layout read_layout(std::string_view text, const std::vector<IniKey>& keys);

	// What to do to one key: leave it, add it, or put a new value in place of the one
	// that counts.
	struct Change
	{
		enum class Action
		{
			keep,
			add,
			replace,
		};
		Action action = Action::keep;
		std::string_view value;   // add, replace: the new value
	};

	// The text with the changes made. A key added goes at the end of the last copy of its
	// section, under its comment and a blank line; a section that is not there goes at
	// the end of the text, after two blank lines. Added lines end the way the line before
	// them ends, so that the text's own line end is theirs; a last line without an end
	// gets the text's first line end, or CR LF when no line ends yet, before anything
	// follows it. A replaced value keeps what follows it on the line, an
	// inline comment (";" or "#" after a space), when `keep_inline_comment` is set.
	std::string apply(const Layout& layout, const std::vector<IniKey>& keys, const std::vector<Change>& changes,
		bool keep_inline_comment = true);
}
