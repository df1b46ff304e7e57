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
	// One row of the demo's table: a feature, its INI key and the report key of what the
	// session observed for it.
	struct Feature
	{
		std::string_view name;
		std::string_view section;
		std::string_view key;
		std::string_view observed;   // what the table shows, in the game's terms
		std::string_view install_line;
	};

	inline constexpr Feature features[] = {
		{ "Editor-ID cache", "Fixes", "bCacheEditorIDs", "slot 77 answers after slot 78 set it",
			"\tInstalled editorID cache" },
		{ "Skip jail on paying a fine", "Tweaks", "bSkipJailOnPayFine", "go-to-jail flag the payment gets",
			"\tInstalled JustPayFine" },
		{ "Grab without stealing", "Tweaks", "bGrabWithoutStealing", "grab routine gets (steal check: false)",
			"\tInstalled GrabWithoutStealing" },
		{ "Don't pick up read books", "Tweaks", "bDontPickupReadBooks", "a read book / an exempt read book",
			"\tInstalled DontPickupReadBooks" },
		{ "No docking image-space modifier", "Tweaks", "bDisableSpaceshipDockingIMOD",
			"modifier applied when docking", "\tInstalled DisableSpaceshipDockingIMOD" },
	};

	// Runs in the child: loads the plugin from `game_dir` and plays the session.
	void play_session(const std::wstring& game_dir);

	// Reads the child's report.
	std::map<std::string, std::string> parse_report(std::string_view output);
}
