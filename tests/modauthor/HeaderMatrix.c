/* A mod author's source around the SDK header, compiled as C and as C++ by every compiler
 * and standard of the header's matrix. The macros choose what comes before and after it:
 *
 *   VH_WINDOWS_BEFORE    <windows.h> before the header (NO_STRICT and WIN32_LEAN_AND_MEAN
 *   VH_WINDOWS_AFTER     <windows.h> after it            come from the command line)
 *   VH_OWN_DECLARATIONS  the code base's own kernel32 declarations, other types than
 *                        <windows.h>'s, with the header's own turned off
 *   VH_STRICT_LATER      STRICT in force from <windows.h> on (it came first under NO_STRICT):
 *                        declarations of the header's own would now clash with its
 */

#ifdef VH_OWN_DECLARATIONS
# include <stddef.h>
# define VARNHOLLOW_EDITORID_NO_WIN32_DECLARATIONS
# ifdef __cplusplus
extern "C"
{
# endif
	__declspec(dllimport) void* __stdcall GetModuleHandleW(const wchar_t* name);
	__declspec(dllimport) void* __stdcall GetProcAddress(void* module, const char* name);
# ifdef __cplusplus
}
# endif
#endif

#ifdef VH_WINDOWS_BEFORE
# include <windows.h>
#endif

#ifdef VH_STRICT_LATER
# undef NO_STRICT
# define STRICT 1
#endif

#include <Varnhollow/EditorID.h>

#ifdef VH_WINDOWS_AFTER
# include <windows.h>
#endif

#if VARNHOLLOW_SDK_VERSION !=                                                                                                    \
	VARNHOLLOW_SDK_VERSION_MAJOR * 10000 + VARNHOLLOW_SDK_VERSION_MINOR * 100 + VARNHOLLOW_SDK_VERSION_PATCH
# error "VARNHOLLOW_SDK_VERSION does not match its parts"
#endif

#ifdef __cplusplus
extern "C"
#endif
	unsigned
	HeaderMatrix_Ask(void);

unsigned HeaderMatrix_Ask(void)
{
	VarnhollowCacheInfo info = { 0, 0, 0, { 0, 0, 0, 0 } };
	uint32_t id = 0;
	const char* name = "";
	bool known = false;
	info.size = (uint32_t)sizeof(info);
	known = VarnhollowGetEditorIDCacheInfo(&info);
	id = VarnhollowGetFormIDByEditorID("VH_DemoCutter");
	name = VarnhollowGetFormEditorID(id);
#ifdef __cplusplus
	known = known && Varnhollow::GetEditorIDCacheInfo(&info);
	id += Varnhollow::GetFormIDByEditorID("VH_DemoCutter");
	name = Varnhollow::GetFormEditorID(id);
#endif
	return id + (unsigned)(unsigned char)name[0] + (known ? info.enabled : 0u);
}
