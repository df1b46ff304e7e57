#pragma once
// The settings text: the five switches read from the base INI text and the user's
// custom INI text, and the base text as it is written back, listing every key with its
// value and, for a key it adds, the key's comment above it. Text in, text out: no file
// is touched here, so the caller decides what reaches the disk. Free of Windows; callers
// on any thread, each with its own `Settings`.
//
// Keys, read and written in this order (the object holds bSkipJailOnPayFine first):
//   [Fixes]  bCacheEditorIDs
//   [Tweaks] bGrabWithoutStealing, bSkipJailOnPayFine, bDontPickupReadBooks,
//            bDisableSpaceshipDockingIMOD

#include <optional>
#include <string>
#include <string_view>

#include "Settings.h"

namespace SettingsMerge
{
	// The base file's run. `text` is the file's bytes, or empty when there is no file.
	// Every key that the text gives a readable value replaces its flag; then the text is
	// rewritten with all five keys. Returns the bytes to write back, or nothing when the
	// file is to stay as it is: the bytes would not change, or the document does not
	// hold the text as written (a NUL byte ends SimpleIni's parse, so whatever followed
	// would be lost; a section header without its "]" leaves SimpleIni a section name
	// that runs over the line break and grows the file at every load), or SimpleIni
	// failed to load or save it. The flags are read in every case.
	std::optional<std::string> read_base(Settings& settings, std::optional<std::string_view> text);

	// The custom file's run. `text` is the file's bytes, or empty when there is no
	// readable file, which leaves every flag as it is. A key with a readable value
	// overrides its flag. Nothing is written back.
	void read_custom(Settings& settings, std::optional<std::string_view> custom);

	// Both runs, base first: what one load of the two files gives, and the base file's
	// new bytes as read_base returns them.
	std::optional<std::string> merge(Settings& settings, std::optional<std::string_view> base,
		std::optional<std::string_view> custom);
}
