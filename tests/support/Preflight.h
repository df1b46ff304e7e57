#pragma once
// The checker's preflight of this program as the game: an Address Library file written
// from the stand-in game's registry for the running version, then
// `addrlib-check --game <this program> --game-version <version> [options] <file>`, its
// exit code and its lines.

#include <string>
#include <string_view>
#include <vector>

namespace vh::test
{
	struct PreflightResult
	{
		unsigned long exit_code = 0;
		std::vector<std::string> lines;
	};

	PreflightResult preflight_this_game(const std::vector<std::wstring>& options = {});
}
