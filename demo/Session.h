#pragma once
// One start of the stand-in game with the real plugin: the host loads Varnhollow.dll
// from a game folder (its INI files included), sends the post-load message, and a short
// scripted session runs each feature's game route once. What the game saw is reported
// as "key<TAB>value" lines on stdout, for the parent process to read.
//
// A process can load the plugin (and have the game patched) once, so each session runs
// in a child process of its own.

#include <map>
#include <string>
#include <string_view>

namespace demo
{
	// One row of the demo's table: a feature, its INI key, what the player sees of it, and
	// the report key of what the session observed for it.
	struct Feature
	{
		std::string_view name;
		std::string_view section;
		std::string_view key;
		std::string_view seen;          // what the player sees, the question the row answers
		std::string_view report;        // the session's report key
		std::string_view detail;        // what the session observed, in the game's terms (--details)
		std::string_view install_line;
	};

	inline constexpr Feature features[] = {
		{ "Editor-ID cache", "Fixes", "bCacheEditorIDs", "a form's editor ID, for the console and other mods", "editor_id",
			"slot 77 answers after slot 78 set it", "\tInstalled editorID cache" },
		{ "Skip jail on paying a fine", "Tweaks", "bSkipJailOnPayFine", "paying a fine sends you to jail", "go_to_jail",
			"what the payment asks for", "\tInstalled JustPayFine" },
		{ "Grab without stealing", "Tweaks", "bGrabWithoutStealing", "grabbing an item counts as stealing", "grab",
			"what the grab routine learns from the steal check", "\tInstalled GrabWithoutStealing" },
		{ "Don't pick up read books", "Tweaks", "bDontPickupReadBooks", "picking up a book you have read", "book",
			"a read book / an exempt read book", "\tInstalled DontPickupReadBooks" },
		{ "No docking image-space modifier", "Tweaks", "bDisableSpaceshipDockingIMOD", "docking screen effect", "docking",
			"modifier form applied when docking", "\tInstalled DisableSpaceshipDockingIMOD" },
	};

	// What the player sees, from what the session reported for a feature: "yes", "no",
	// "kept", "picked up", "shown"... Empty when the report is not one the demo knows.
	std::string seen_by_player(std::string_view report_key, std::string_view value);

	// What the session observed, in words for --details: "the steal check says: a theft"
	// rather than the bare "false" that the grab routine got, which next to the row's
	// "yes" would read as a contradiction. Reports already in words come back unchanged.
	std::string detail_words(std::string_view report_key, std::string_view value);

	// Runs in the child: loads the plugin from `game_dir` and plays the session.
	void play_session(const std::wstring& game_dir);

	// Reads the child's report.
	std::map<std::string, std::string> parse_report(std::string_view output);
}
