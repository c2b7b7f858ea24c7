/*
 * Declares static accessors for the program's own words: tray menu items, window headings, tile
 * status lines and pairing steps. Callers set the returned strings as labels, tooltips and
 * accessible names. A few are templates that the caller completes with arg().
 */
#pragma once

#include <QCoreApplication>
#include <QString>

namespace pemrok::gui {

// Every text of the window and the tray that the program itself says, in one place, each through
// tr() so that a translation can follow. Texts that come from elsewhere (a phone's name, the
// service's status line, an approval error) are shown verbatim and never pass through here.
class Texts {
    // Gives this plain class a static tr() whose translation context is "Texts", without making it
    // a QObject. Translations are looked up under that context, so changing the macro's argument
    // would leave existing translations unmatched.
    Q_DECLARE_TR_FUNCTIONS(Texts)

public:
    static QString programName();
    // The tray fills this with the program's short version through arg(), so the text and each
    // translation must keep a place marker for it.
    static QString versionItem();
    static QString pairPhoneItem();
    static QString pairedPhonesItem();
    static QString retryServiceItem();
    static QString quitItem();
    static QString workspaceCaption();
    static QString overview();
    static QString promotionTitle();
    static QString promotionText();
    static QString restartService();
    static QString resetIdentity();
    static QString missionControl();
    static QString readyBadge();
    static QString attentionBadge();
    static QString readySubtitle();
    static QString unnamedComputer();
    static QString yourApps();
    static QString installedCount();
    static QString refreshApps();
    static QString lastLocalTest();
    static QString opening();
    static QString pairedDevices();
    static QString noPhones();
    static QString pairedOn();
    static QString revoke();
    static QString revokePhone();
    static QString footerNetwork();
    static QString footerTagline();
    static QString resetTitle();
    static QString resetMessage();
    static QString resetConfirm();
    static QString cancel();
    // Completed with arg() and the app's display name before it becomes a tile's accessible name,
    // so it needs a place marker too.
    static QString tileAccessibleName();
    static QString tileOpening();
    // Together with tileReady, this is measured in the tile's size hint. A longer translation of
    // either widens every tile, while the opening and not-installed lines are only elided.
    static QString tileOpenHere();
    static QString tileReady();
    static QString tileNotInstalled();
    static QString pairingHeading();
    static QString stepOpen();
    static QString stepScan();
    static QString stepApprove();
    static QString qrAccessibleName();
    static QString qrFailed();
    static QString countdownCaption();
    static QString timeLeft();
    static QString timeLeftForCode();
    static QString approvePhone();
    static QString denyRequest();
    static QString waitingForPhone();
    static QString cancelPairing();
    static QString sameNetworkNote();
    static QString serviceNotRunning();
    static QString responderNotRunning();
    static QString idleTitle();
    static QString idleSubtitle();
    static QString pairYourPhone();
    static QString codeTitle();
    static QString codeSubtitle();
    static QString codeForApp();
    static QString codeForCamera();
    static QString codeChoiceName();
    static QString cameraSubtitle();
    static QString browserQrAccessibleName();
    static QString browserAddress();
    static QString noBrowserAddress();
    static QString approvalTitle();
    static QString approvalSubtitle();
    static QString pairAnotherPhone();
};

} // namespace pemrok::gui
