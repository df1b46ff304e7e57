#pragma once

namespace Tweaks::JustPayFine
{
	void Install();
}
