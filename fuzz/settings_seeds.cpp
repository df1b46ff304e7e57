// Seed inputs for settings_fuzzer, one file each, into the folder given: the base text
// that a first load writes, variants of it a user might make, and custom files over it.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Settings.h"
#include "SettingsMerge.h"
#include "SettingsRewrite.h"
#include "SettingsSeparator.h"
#include "Utf16Text.h"

namespace
{
	// Replaces each occurrence of `from`, left to right and with case respected. `from` must not
	// be empty: an empty search text matches at every position, so the loop would not end.
	std::string replaced(std::string text, std::string_view from, std::string_view to)
	{
		// The search resumes behind the inserted text. Turning "\n" into "\r\n" in "a\nb" matches
		// at 1 and goes on at 3; resuming at 2 would find the new "\n" again, without end.
		for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
			text.replace(at, from.size(), to);
		}
		return text;
	}

	std::string utf16_le(std::string_view ascii) { return vh::test::utf16(ascii, false); }
	std::string utf16_be(std::string_view ascii) { return vh::test::utf16(ascii, true); }
}

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
		return 2;
	}
	const std::filesystem::path folder = argv[1];
	std::filesystem::create_directories(folder);

	Settings fresh;
	const std::string first = SettingsMerge::merge(fresh, std::nullopt, std::nullopt).value_or(std::string());
	// Through "\n" first, so that a "\r\n" already there does not become "\r\r\n".
	const std::string crlf = replaced(replaced(first, "\r\n", "\n"), "\n", "\r\n");
	const std::string lf = replaced(first, "\r\n", "\n");
	const std::string mixed = replaced(replaced(lf, "true", "no"), "[Tweaks]", "; mine\n[tweaks]\nextra = 1");

	// The array keeps the NUL in mid-text. The seed built from it passes a length, `sizeof` less
	// the closing NUL, since a bare pointer would end the string at the first NUL.
	constexpr char with_nul[] = "[Tweaks]\nbDontPickupReadBooks = no\n\0[Mine]\nkept = 1\n";
	// `std::nullopt` means no custom file, an empty string a custom file without content.
	// `lf.substr(3)` needs at least three bytes in `lf` and throws std::out_of_range otherwise.
	const std::vector<std::pair<std::string, std::optional<std::string>>> seeds = {
		{ "", std::nullopt },
		{ first, std::nullopt },
		{ crlf, std::nullopt },
		{ lf.substr(3), std::string() },
		{ mixed, std::nullopt },
		{ replaced(lf, "true", "0"), "[Tweaks]\nbGrabWithoutStealing = On\n[FIXES]\nbcacheeditorids=yes\n" },
		{ replaced(lf, "bSkipJailOnPayFine = true", "bSkipJailOnPayFine = maybe"),
			"[Tweaks]\r\nbSkipJailOnPayFine = off\r\n" },
		{ "; file comment\n\n[Mine]\nkey = value\n[]\nroot = 1\n", "\xEF\xBB\xBF" },
		{ "loose = 1\n[ Fixes ]\n  bCacheEditorIDs = n  \n=novalue\njunk\n[broken\n", "bCacheEditorIDs = f\n" },
		{ std::string(with_nul, sizeof with_nul - 1), std::nullopt },
		{ "[Tweaks]\nbGrabWithoutStealing = no ; I like stealing\nbSkipJailOnPayFine = maybe # later\n"
		  "bSkipJailOnPayFine = disabled\n;bDisableSpaceshipDockingIMOD = false",
			std::nullopt },
		{ "[Tweaks]\rbDisableSpaceshipDockingIMOD: false\r\n[Fixes]\rnote without equals\n[Tweaks]\n", std::nullopt },
		{ utf16_le("[Fixes]\r\nbCacheEditorIDs = false\r\n"), utf16_be("[Tweaks]\nbGrabWithoutStealing=0\n") },
		{ "[\n\n  Fixes]\nbCacheEditorIDs = 0\n[Tweaks\nbSkipJailOnPayFine = 0\n", std::nullopt },
		// The record of a rewrite, as a start leaves it beside the file.
		{ SettingsRewrite::record(mixed, SettingsMerge::merge(fresh, mixed, std::nullopt).value_or(mixed)), std::nullopt },
	};

	int index = 0;
	for (const auto& [base, custom] : seeds) {
		char name[32];
		// Numbers follow the list's order, from seed-00, so inserting a seed in the middle renames
		// those after it.
		std::snprintf(name, sizeof name, "seed-%02d", index++);
		// Binary mode, because a text stream on Windows would write each "\n" as "\r\n" and blur
		// the line-end variants.
		std::ofstream out(folder / name, std::ios::binary);
		const auto input = fuzz::join_settings_input(base, custom);
		out.write(input.data(), static_cast<std::streamsize>(input.size()));
		// A failed open also leaves the stream in a failed state, so it ends here too.
		if (!out) {
			std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
			return 1;
		}
	}
	return 0;
}
