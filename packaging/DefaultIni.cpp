// Writes the commented default Varnhollow.ini that a release ships: the bytes the
// plugin's own settings code writes at its first start, when there is no file yet.
//
//     VarnhollowDefaultIni <output file>

#include <cstdio>
#include <fstream>
#include <optional>

#include "Settings.h"
#include "SettingsMerge.h"

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::fputs("Usage: VarnhollowDefaultIni <output file>\n", stderr);
		return 64;
	}
	Settings settings;
	const auto text = SettingsMerge::read_base(settings, std::nullopt);
	if (!text) {
		std::fputs("VarnhollowDefaultIni: the settings code wrote no base file\n", stderr);
		return 1;
	}
	std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
	out.write(text->data(), static_cast<std::streamsize>(text->size()));
	out.close();
	if (!out) {
		std::fprintf(stderr, "VarnhollowDefaultIni: cannot write %s\n", argv[1]);
		return 1;
	}
	return 0;
}
