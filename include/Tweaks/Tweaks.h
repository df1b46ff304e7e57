#pragma once

namespace Tweaks
{
	// Logs "[TWEAKS]" and installs each switched-on tweak in a fixed order: skip jail,
	// grab without stealing, read books, docking modifier.
	void Install();
}
