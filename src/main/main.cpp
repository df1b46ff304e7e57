// The library's outward face toward SFSE: the version record the host reads, the load
// entry it calls once, and the listener that installs everything at the post-load
// message. Loading patches nothing; the game is changed only once all plugins are in.

#include <atomic>

#include "Fixes/Fixes.h"
#include "Game/Points.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Logger.h"
#include "Settings.h"
#include "Tweaks/Tweaks.h"
#include "VarnhollowVersion.h"

extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version = {
	.dataVersion = 1,
	.pluginVersion = SFSE::pack_version(VARNHOLLOW_RECORD_VERSION_MAJOR, VARNHOLLOW_RECORD_VERSION_MINOR,
		VARNHOLLOW_RECORD_VERSION_PATCH, VARNHOLLOW_RECORD_VERSION_BUILD),
	.pluginName = "Varnhollow",
	.author = "Ostrelin",
	.addressIndependence = 1u << 2,
	.structureIndependence = 1u << 3,
	.compatibleVersions = { SFSE::pack_version(Game::version[0], Game::version[1], Game::version[2], Game::version[3]), 0 },
	.seVersionRequired = 0,
	.reservedNonBreaking = 0,
	.reservedBreaking = 0,
};

namespace
{
	constexpr std::uint32_t post_load_message = 0;

	void MessageHandler(SFSE::MessagingInterface::Message* message)
	{
		if (message->type != post_load_message) {
			return;
		}
		// The game is patched once. A host that sent its post-load message again would
		// otherwise swap the plugin's own functions in as their own forward pointers.
		static std::atomic<bool> handled{ false };
		if (handled.exchange(true)) {
			return;
		}
		SFSE::log::info("{:*^50}", "POST LOAD");
		Settings::Load();
		Fixes::Install();
		Tweaks::Install();
	}
}

extern "C" __declspec(dllexport) bool SFSEPlugin_Load(const SFSE::LoadInterface* load)
{
	SFSE::InitOptions options;
	options.log = true;
	options.trampoline = true;
	options.trampolineSize = 56;
	options.hook = true;
	SFSE::Initialize(load, options);

	if (const auto messaging = SFSE::Impl::API::get().messagingInterface; messaging != nullptr) {
		messaging->RegisterListener("SFSE", MessageHandler);
	}
	return true;
}
