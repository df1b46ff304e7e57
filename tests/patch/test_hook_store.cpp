// The hook store, run by start-up: fake hooks registered in the probe plugin before it
// starts with chosen options.

#include "Log.h"
#include "PatchRig.h"

using namespace patch_test;

namespace
{
	using initialize_function = void(const SFSE::LoadInterface*, const SFSE::InitOptions*);

	// The probe plugin loaded but not started, its exports bound.
	struct UnstartedProbe
	{
		explicit UnstartedProbe(vh::test::HostOptions options = probe_options()) : host(std::move(options)), probe(load(host)) {}
		~UnstartedProbe() { unload_plugin(host); }
		UnstartedProbe(const UnstartedProbe&) = delete;
		UnstartedProbe& operator=(const UnstartedProbe&) = delete;

		void initialize(const SFSE::InitOptions& options)
		{
			host.exported<initialize_function>("VarnhollowProbe_Initialize")(&host.load_interface, &options);
		}

		static HMODULE load(vh::test::StandInHost& host)
		{
			EXPECT_TRUE(host.load_library());
			return host.module();
		}

		vh::test::StandInHost host;
		Probe probe;
	};

	SFSE::InitOptions plugin_options()
	{
		SFSE::InitOptions options;
		options.trampoline = true;
		options.trampolineSize = 56;
		return options;
	}
}

TEST(HookStore, InstallsInQueueOrderThenPostInitsStateTwoByID)
{
	UnstartedProbe plugin;
	plugin.probe.add_hook(7, 2, 0);
	plugin.probe.add_hook(3, 1, 0);
	plugin.probe.add_hook(9, 2, 0);
	plugin.probe.add_null_hook(5);
	for (const std::uint32_t id : { 9u, 3u, 42u, 5u, 7u }) {
		plugin.probe.enqueue_hook(id);
	}

	plugin.initialize(plugin_options());

	// 42 has no hook and 5 a null one: both are passed over, nothing is called for them.
	EXPECT_EQ(plugin.probe.hook_events(), "install 9;install 3;install 7;post_init 7;post_init 9;");
	EXPECT_EQ(plugin.probe.queued_hooks(), 0u);
	const auto messages = vh::test::log_messages();
	EXPECT_NE(std::find(messages.begin(), messages.end(), "no hook registered for queued hook ID 42"), messages.end());
	EXPECT_NE(std::find(messages.begin(), messages.end(), "no hook registered for queued hook ID 5"), messages.end());
}

TEST(HookStore, EmptyStoreCallsNothing)
{
	UnstartedProbe plugin;
	plugin.initialize(plugin_options());
	EXPECT_EQ(plugin.probe.hook_events(), "");
	EXPECT_EQ(plugin.probe.queued_hooks(), 0u);
	EXPECT_EQ(plugin.probe.trampoline().capacity, 56u);
	// "Init 0 queued hooks" is a debug line, below the log's level.
	for (const auto& message : vh::test::log_messages()) {
		EXPECT_EQ(message.find("queued hooks"), std::string::npos) << message;
	}
}

TEST(HookStore, HookOptionOffRunsNothing)
{
	UnstartedProbe plugin;
	plugin.probe.add_hook(4, 2, 0);
	plugin.probe.enqueue_hook(4);

	auto options = plugin_options();
	options.hook = false;
	plugin.initialize(options);

	EXPECT_EQ(plugin.probe.hook_events(), "");
	EXPECT_EQ(plugin.probe.queued_hooks(), 1u);
	// The trampoline step still ran.
	EXPECT_EQ(plugin.probe.trampoline().capacity, 56u);
}

// A trampoline size of 0 asks the registered hooks how much they need.
TEST(HookStore, ZeroTrampolineSizeIsWhatTheHooksNeed)
{
	UnstartedProbe plugin;
	plugin.probe.add_hook(2, 0, 14);
	plugin.probe.add_hook(1, 0, 28);
	plugin.probe.add_null_hook(3);

	auto options = plugin_options();
	options.trampolineSize = 0;
	plugin.initialize(options);

	EXPECT_EQ(plugin.host.trampoline_requests, (std::vector<std::uint64_t>{ 42 }));
	EXPECT_EQ(plugin.probe.trampoline().capacity, 42u);
	EXPECT_EQ(plugin.probe.hook_events(), "");
}
