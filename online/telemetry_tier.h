#pragma once
// The three telemetry consent tiers, in the order of the consent dialog and
// the settings page.

namespace Sonvari::Consent {

// Anonymous: basic usage figures without any identifier. Extended: usage and
// hardware statistics under the anonymous id. AiTraining: per-session data for
// training the regulation models.
enum class Tier : int { Anonymous = 0, Extended = 1, AiTraining = 2 };

}  // namespace Sonvari::Consent
