// Writes the Varnhollow.ini that a release ships: the bytes the plugin's own settings
// code writes at its first start, when there is no file yet, which begin with the comment
// that sends players to Varnhollow_Custom.ini. The plugin reads the result as it is and
// leaves it alone; a file it would rewrite is an error here, not a release.
//
//     VarnhollowDefaultIni <output file>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "Settings.h"
#include "SettingsMerge.h"

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::fputs("Usage: VarnhollowDefaultIni <output file>\n", stderr);
		return 64;
	}
	Settings first_start;
	const auto shipped = SettingsMerge::read_base(first_start, std::nullopt);
	if (!shipped || !shipped->starts_with("\xEF\xBB\xBF" + SettingsMerge::file_comment())) {
		std::fputs("VarnhollowDefaultIni: the settings code wrote no base file under its comment\n", stderr);
		return 1;
	}

	Settings reread;
	if (const auto rewritten = SettingsMerge::read_base(reread, *shipped)) {
		std::fputs("VarnhollowDefaultIni: the plugin would rewrite the shipped file as:\n", stderr);
		std::fwrite(rewritten->data(), 1, rewritten->size(), stderr);
		return 1;
	}

	std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
	out.write(shipped->data(), static_cast<std::streamsize>(shipped->size()));
	out.close();
	if (!out) {
		std::fprintf(stderr, "VarnhollowDefaultIni: cannot write %s\n", argv[1]);
		return 1;
	}
	return 0;
}
