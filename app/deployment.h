#pragma once
// Addresses that belong to the deployment rather than to the code: the maker's
// site, its privacy page and support address, and where the virtual cable comes from.

namespace Sonvari::Deployment {

// The host name of the product's web site, as printed under exported reports.
inline constexpr const char* kWebHost = "sonvari.app";
inline constexpr const char* kPrivacyUrl = "https://sonvari.app/privacy";
inline constexpr const char* kSupportEmail = "support@sonvari.app";
inline constexpr const char* kCableMakerUrl = "https://vb-audio.com/Cable/";

}  // namespace Sonvari::Deployment
