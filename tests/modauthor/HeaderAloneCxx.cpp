// A mod author's C++ source with the public header and nothing else, not even a C++
// library header: it compiles where none is at hand (clang-cl with MSVC-style flags here,
// which has no MSVC library to find), and the wrappers need nothing more.

#include <Varnhollow/EditorID.h>

#include "HeaderLeftAlone.h"

extern "C" unsigned HeaderAloneCxx_Ask()
{
	VarnhollowCacheInfo info = {};
	info.size = sizeof(info);
	const bool known = Varnhollow::GetEditorIDCacheInfo(&info);
	const uint32_t id = Varnhollow::GetFormIDByEditorID("VH_DemoCutter");
	const char* const name = Varnhollow::GetFormEditorID(id);
	return id + static_cast<unsigned char>(name[0]) + (known ? info.enabled : 0u);
}
