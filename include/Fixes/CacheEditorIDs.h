#pragma once

namespace Fixes::CacheEditorIDs
{
	void Install();
}
