/* A mod author's SFSE plugin for the test kit, written in C (and compiled as C++ when it
 * carries a C++ example). It declares itself to SFSE with its version record and
 * SFSEPlugin_Load, registers a listener, and at SFSE's post-data-load message (2) calls
 * OnDataLoaded, which an example of the SDK's read-me defines (VH_KIT_EXAMPLE). Its
 * other macros make it a plugin that goes wrong in one way:
 *
 *   VH_KIT_CRASH_IN_LOAD      writes through a null pointer in SFSEPlugin_Load
 *   VH_KIT_HANG_IN_LOAD       never returns from SFSEPlugin_Load
 *   VH_KIT_REFUSE             SFSEPlugin_Load returns false
 *   VH_KIT_CRASH_IN_LISTENER  writes through a null pointer at the post-load message
 *   VH_KIT_MISSING_IMPORT     imports a function of a DLL that no folder holds
 *   VH_KIT_OLD_GAME           its record lists another game version only
 */

#include <stdbool.h>
#include <stdint.h>

#include <windows.h>

/* The fields of SFSE's records that a plugin uses, at SFSE's offsets. */
typedef struct KitVersionRecord
{
	uint32_t dataVersion;
	uint32_t pluginVersion;
	char pluginName[256];
	char author[256];
	uint32_t addressIndependence;
	uint32_t structureIndependence;
	uint32_t compatibleVersions[16];
	uint32_t seVersionRequired;
	uint32_t reservedNonBreaking;
	uint32_t reservedBreaking;
} KitVersionRecord;

typedef struct KitMessage
{
	const char* sender;
	uint32_t type;
	uint32_t dataLen;
	void* data;
} KitMessage;

typedef void (*KitListener)(KitMessage* message);

typedef struct KitMessaging
{
	uint32_t interfaceVersion;
	bool (*registerListener)(uint32_t plugin, const char* sender, KitListener listener);
} KitMessaging;

typedef struct KitLoadInterface
{
	uint32_t words[4];
	void* (*queryInterface)(uint32_t id);
	uint32_t (*getPluginHandle)(void);
} KitLoadInterface;

#ifdef __cplusplus
# define KIT_EXPORT extern "C" __declspec(dllexport)
#else
# define KIT_EXPORT __declspec(dllexport)
#endif

/* For one game version: 1.15.216.0, the stand-in's, or another. */
#ifdef VH_KIT_OLD_GAME
# define KIT_GAME_VERSION 0x010E0100u /* 1.14.16.0 */
#else
# define KIT_GAME_VERSION 0x010F0D80u /* 1.15.216.0 */
#endif

KIT_EXPORT const KitVersionRecord SFSEPlugin_Version = { 1, 0x01000000u, VH_KIT_NAME, "A mod author", 0, 0,
	{ KIT_GAME_VERSION } };

#ifdef VH_KIT_EXAMPLE
void OnDataLoaded(void);
#endif

#ifdef VH_KIT_MISSING_IMPORT
__declspec(dllimport) int VhNoSuchFunction(void);
#endif

static void listener(KitMessage* message)
{
#ifdef VH_KIT_CRASH_IN_LISTENER
	if (message->type == 0) {
		*(volatile int*)(uintptr_t)message->dataLen = 1;
	}
#endif
#ifdef VH_KIT_EXAMPLE
	if (message->type == 2) {
		OnDataLoaded();
	}
#endif
	(void)message;
}

KIT_EXPORT bool SFSEPlugin_Load(const KitLoadInterface* load);
KIT_EXPORT bool SFSEPlugin_Load(const KitLoadInterface* load)
{
	KitMessaging* messaging = (KitMessaging*)load->queryInterface(1);
#ifdef VH_KIT_CRASH_IN_LOAD
	*(volatile int*)(uintptr_t)load->words[0] = 1;
#endif
#ifdef VH_KIT_HANG_IN_LOAD
	for (;;) {
		Sleep(1000);
	}
#endif
#ifdef VH_KIT_MISSING_IMPORT
	if (VhNoSuchFunction() != 0) {
		return false;
	}
#endif
#ifdef VH_KIT_REFUSE
	(void)messaging;
	(void)&listener;
	return false;
#else
	return messaging != NULL && messaging->registerListener(load->getPluginHandle(), "SFSE", listener);
#endif
}
