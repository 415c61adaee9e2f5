#pragma once
// Addresses that belong to the deployment rather than to the code: the maker's
// site, its privacy page and support address, and where the virtual cable comes from.

namespace Sonvari::Deployment {

// The privacy policy on the maker's web site (the consent dialog and the help page link to it).
inline constexpr const char* kPrivacyUrl = "https://sonvari.app/datenschutz.html";
inline constexpr const char* kSupportEmail = "support@sonvari.app";
inline constexpr const char* kCableMakerUrl = "https://vb-audio.com/Cable/";
// Where the virtual cable's driver pack is downloaded from (scheme and host),
// and who signs its setup program.
inline constexpr const char* kCableDownloadBase = "https://download.vb-audio.com";
inline constexpr const char* kCableSetupSigner = "VB-Audio Software";

// The maker's web service: scheme and host, no path, no trailing "/". The
// maker's web site is the same host.
inline constexpr const char* kWebServiceBase = "https://sonvari.app";
inline constexpr const char* kWebSiteHost = "sonvari.app";
// Other sites that message cards may link to: the store's web catalogue and
// the public code hosting site.
inline constexpr const char* kStoreCatalogueHost = "apps.microsoft.com";
inline constexpr const char* kCodeHostingHost = "github.com";
// The program's listing in the store (its deep links carry it).
inline constexpr const char* kStoreListingId = "9NSV4RD1N0RM";

// Appended to the device id before hashing it into the usage reports'
// anonymous id: without it the id cannot be traced back to the device id.
// Changing it changes every anonymous id.
inline constexpr const char* kTelemetryIdSalt = "sv_mesr_4d71e0b6_pinc_k2";

// Program updates: the release hosting service's REST API and web site
// (scheme and host), the maker's repository of installers there, and who
// signs the installers (the "update/setupSigner" setting's default).
inline constexpr const char* kReleaseApiBase = "https://api.github.com";
inline constexpr const char* kReleaseWebBase = "https://github.com";
inline constexpr const char* kReleaseRepository = "Marlowin/sonvari-download";
inline constexpr const char* kInstallerSigner = "Marlowin";

}  // namespace Sonvari::Deployment
