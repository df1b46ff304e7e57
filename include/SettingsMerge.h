#pragma once
// The settings text: the five switches read from the base INI text and the user's
// custom INI text, and the base text as it is written back. SimpleIni reads the values;
// the line editor of SettingsText writes, so that every line of the base text stays as
// the user wrote it: a key that is missing is added under its comment, a value that
// cannot be read is replaced in place, and nothing else changes. Text in, text out: no
// file is touched here, so the caller decides what reaches the disk. Free of Windows;
// callers on any thread, each with its own `Settings`.
//
// Keys, read and written in this order (the object holds bSkipJailOnPayFine first):
//   [Fixes]  bCacheEditorIDs
//   [Tweaks] bGrabWithoutStealing, bSkipJailOnPayFine, bDontPickupReadBooks,
//            bDisableSpaceshipDockingIMOD

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Settings.h"

namespace SettingsMerge
{
	// The words a value may be, in any letter case, as every text of the plugin lists them.
	inline constexpr std::string_view setting_words = "true, false, 1, 0, yes, no, on, off";

	// How players change a setting, said the same way wherever it is said.
	inline constexpr std::string_view editing_rule =
		"Change your settings in Varnhollow_Custom.ini, not in Varnhollow.ini: Varnhollow.ini belongs to Varnhollow "
		"and your mod manager, which replaces it at every update.";

	// The comment at the top of a base file that the plugin creates (and of the file a
	// release ships): the editing rule and the setting words. Lines end with CR LF.
	std::string file_comment();

	// What a run read past without using, one line each for the log, to follow the
	// file's name: a value that is no setting word, one of the keys in a section where
	// it is not read, a base text that needs a rewrite it cannot have. A text with
	// nothing wrong gives none. The same warning is given for at most
	// `repeated_warnings` lines of one text; one more line then counts the rest.
	using Notes = std::vector<std::string>;
	inline constexpr std::size_t repeated_warnings = 10;

	// The base file's run. `text` is the file's bytes, or empty when there is no file;
	// text with a UTF-16 or UTF-8 byte-order mark is read as the text it holds. Every key
	// that the text gives a setting word replaces its flag. A missing or empty file is
	// written anew, under `file_comment()`. Returns the bytes to write
	// back, or nothing when the file is to stay as it is: it already holds every key with
	// a readable value, or it cannot be rewritten safely (UTF-16 text, which is never
	// written; a NUL byte, where SimpleIni stops reading, so that keys added after it
	// would never be read). The flags are read in every case.
	std::optional<std::string> read_base(Settings& settings, std::optional<std::string_view> text,
		Notes* notes = nullptr);

	// The custom file's run. `text` is the file's bytes, or empty when there is no
	// readable file, which leaves every flag as it is. A key whose value is a setting
	// word overrides its flag. Nothing is written back.
	void read_custom(Settings& settings, std::optional<std::string_view> custom, Notes* notes = nullptr);

	// Both runs, base first: what one load of the two files gives, and the base file's
	// new bytes as read_base returns them.
	std::optional<std::string> merge(Settings& settings, std::optional<std::string_view> base,
		std::optional<std::string_view> custom);
}
