#pragma once
// What a rating view (the rating card, the rate page) shows of the rating
// flows' outcomes. The flows call these on every view that exists at that
// moment; a view keeps no rating data of its own.
namespace Sonvari {

class RatingView {
public:
    virtual ~RatingView() = default;
    // The stars were given: the thanks state with them. notStoreChannel: the
    // program did not come from the store; storeProtocol: the store app is there.
    virtual void showRated(int stars, bool notStoreChannel, bool storeProtocol) = 0;
    virtual void setStoreFailed(bool failed) = 0;
    virtual void setSendDeferred(bool deferred) = 0;
    // A comment waits for the rating's id or the network.
    virtual void setCommentBuffered() = 0;
    virtual void setCommentSending(bool on) = 0;
    // The comment's send ended: stored or refused (ok or not deferred), or deferred.
    virtual void commentFinished(bool ok, bool deferred) = 0;
    // What waited for a resend was given up without reaching the service: a
    // waiting comment is the user's again, to send or change.
    virtual void commentGivenUp() = 0;
    // A deletion is on its way: the controls are disabled.
    virtual void setBusy(bool on) = 0;
    // The stored rating was changed (the rate page only).
    virtual void markUpdated() {}
    // The hint and the status line follow the store again (the rate page only).
    virtual void refreshHintAndStatus() {}
};

}  // namespace Sonvari
