// Exports of the probe build of the plugin through which the shell tests look inside:
// start-up with chosen options, the host-interface record, the log call and the
// fatal report. Never part of the shipped plugin.

#include "SFSE/Interfaces.h"
#include "SFSE/Logger.h"
#include "Settings.h"
#include "include/ProbeFatal.h"

#define PROBE_EXPORT extern "C" __declspec(dllexport)

PROBE_EXPORT void VarnhollowProbe_Initialize(const SFSE::LoadInterface* load, const SFSE::InitOptions* options)
{
	SFSE::Initialize(load, *options);
}

PROBE_EXPORT const SFSE::Impl::API* VarnhollowProbe_API()
{
	return &SFSE::Impl::API::get();
}

PROBE_EXPORT void VarnhollowProbe_Log(int level, const char* message)
{
	SFSE::log::write(level, message);
}

PROBE_EXPORT void VarnhollowProbe_Fatal(const char* message)
{
	SFSE::log::fatal(std::string_view(message));
}

PROBE_EXPORT void VarnhollowProbe_FatalWide(const wchar_t* message)
{
	SFSE::log::fatal(std::wstring_view(message));
}

PROBE_EXPORT void VarnhollowProbe_FatalFromHeader(const char* message)
{
	probe::fatal_from_header(message);
}

PROBE_EXPORT const Settings* VarnhollowProbe_Settings()
{
	return &Settings::get();
}
