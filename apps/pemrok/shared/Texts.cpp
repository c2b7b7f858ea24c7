/*
 * Holds every user-facing string of the window and tray, each passed through tr so that a loaded
 * translation replaces it. Strings with %1 or %2 are templates: the caller fills them with
 * QString::arg, and a translation must keep each placeholder.
 */
#include "Texts.hpp"

namespace pemrok::gui {

QString Texts::programName() {
    // Even the program's name passes through tr, so a translation may change it.
    return tr("Pemrok");
}

QString Texts::versionItem() {
    // Returned unfilled; the caller supplies %1.
    return tr("Pemrok %1");
}

QString Texts::pairPhoneItem() {
    return tr("Pair a Phone\u2026");
}

QString Texts::pairedPhonesItem() {
    return tr("Paired Phones\u2026");
}

QString Texts::retryServiceItem() {
    return tr("Retry Service");
}

QString Texts::quitItem() {
    return tr("Quit");
}

QString Texts::workspaceCaption() {
    return tr("YOUR WORKSPACE");
}

QString Texts::overview() {
    return tr("Overview");
}

QString Texts::promotionTitle() {
    // The \n splits the title into two lines.
    return tr("A little closer.\nA lot faster.");
}

QString Texts::promotionText() {
    return tr("Your favorite apps on this computer, just a tap away on your phone.");
}

QString Texts::restartService() {
    return tr("Restart service");
}

QString Texts::resetIdentity() {
    return tr("Reset identity\u2026");
}

QString Texts::missionControl() {
    return tr("MISSION CONTROL");
}

QString Texts::readyBadge() {
    return tr("Ready for your phone");
}

QString Texts::attentionBadge() {
    return tr("Needs attention");
}

QString Texts::readySubtitle() {
    return tr("Everything you need. One tap away.");
}

QString Texts::unnamedComputer() {
    return tr("This computer");
}

QString Texts::yourApps() {
    return tr("Your apps");
}

QString Texts::installedCount() {
    // arg fills %1 before %2, so the caller must pass the two counts in that order.
    return tr("%1 / %2 installed");
}

QString Texts::refreshApps() {
    return tr("Refresh installed apps");
}

QString Texts::lastLocalTest() {
    return tr("Last local test");
}

QString Texts::opening() {
    return tr("Opening");
}

QString Texts::pairedDevices() {
    return tr("Paired devices");
}

QString Texts::noPhones() {
    return tr("Your phone belongs here. Scan the code to get started.");
}

QString Texts::pairedOn() {
    // %1 is filled by the caller; the sentence is built around it.
    return tr("Paired %1");
}

QString Texts::revoke() {
    return tr("Revoke");
}

QString Texts::revokePhone() {
    // The same placeholder as tileAccessibleName, here for the button's text.
    return tr("Revoke %1");
}

QString Texts::footerNetwork() {
    return tr("Local network \u00b7 Port 3040");
}

QString Texts::footerTagline() {
    return tr("Made for your computer. Controlled by you.");
}

QString Texts::resetTitle() {
    return tr("Reset this computer\u2019s identity?");
}

QString Texts::resetMessage() {
    return tr("Every paired phone will need to pair again.");
}

QString Texts::resetConfirm() {
    return tr("Reset and revoke all phones");
}

QString Texts::cancel() {
    return tr("Cancel");
}

QString Texts::tileAccessibleName() {
    return tr("Open %1 on this computer");
}

QString Texts::tileOpening() {
    return tr("Opening\u2026");
}

QString Texts::tileOpenHere() {
    return tr("Open here \u2197");
}

QString Texts::tileReady() {
    return tr("Ready to launch");
}

QString Texts::tileNotInstalled() {
    return tr("Not installed");
}

QString Texts::pairingHeading() {
    return tr("MAKE THE CONNECTION");
}

QString Texts::stepOpen() {
    return tr("Open Pemrok on your phone");
}

QString Texts::stepScan() {
    return tr("Scan the code on this computer");
}

QString Texts::stepApprove() {
    return tr("Approve. You\u2019re all set.");
}

QString Texts::qrAccessibleName() {
    return tr("Pairing QR code. Scan with Pemrok on your phone.");
}

QString Texts::qrFailed() {
    // Tells the user to cancel and retry.
    return tr("Could not create the code. Cancel and try again.");
}

QString Texts::countdownCaption() {
    return tr("Code refresh needed in");
}

QString Texts::timeLeft() {
    return tr("Time left");
}

QString Texts::timeLeftForCode() {
    return tr("Time left for this code");
}

QString Texts::approvePhone() {
    return tr("Approve phone");
}

QString Texts::denyRequest() {
    return tr("Deny request");
}

QString Texts::waitingForPhone() {
    return tr("Waiting for your phone to finish\u2026");
}

QString Texts::cancelPairing() {
    return tr("Cancel pairing");
}

QString Texts::sameNetworkNote() {
    return tr("Keep both devices on the same local network, with Pemrok running on this computer.");
}

QString Texts::serviceNotRunning() {
    // Names the sidebar's Restart service control, so it must match restartService's wording.
    return tr("Start the service before pairing. Use Restart service in the sidebar.");
}

QString Texts::responderNotRunning() {
    // Adjacent literals join into one string at compile time, so translation sees a single
    // message.
    return tr("Phones find this computer through the Avahi daemon, which is not running. Start it, "
              "then use Restart service in the sidebar.");
}

QString Texts::idleTitle() {
    // Two lines, as in promotionTitle.
    return tr("Meet your new\nremote control.");
}

QString Texts::idleSubtitle() {
    return tr("Pair your phone once. Launch your favorite apps with a tap.");
}

QString Texts::pairYourPhone() {
    return tr("Pair your phone");
}

QString Texts::codeTitle() {
    return tr("Scan. Pair. Go.");
}

QString Texts::codeSubtitle() {
    return tr("In Pemrok on your phone, tap Pair a computer and scan this code.");
}

QString Texts::codeForApp() {
    return tr("Pemrok app");
}

QString Texts::codeForCamera() {
    return tr("Phone\u2019s camera");
}

QString Texts::codeChoiceName() {
    return tr("Code for");
}

QString Texts::cameraSubtitle() {
    // One message split over two literals, as in responderNotRunning.
    return tr("No Pemrok app on the phone? Scan this code with the phone\u2019s camera to pair and "
              "launch apps from its browser.");
}

QString Texts::browserQrAccessibleName() {
    return tr("QR code for a phone without the app. Scan with the phone\u2019s camera.");
}

QString Texts::browserAddress() {
    // By URL syntax, %1 is the host and %2 the port; the caller fills both.
    return tr("Opens Pemrok at http://%1:%2/remote/ on this computer.");
}

QString Texts::noBrowserAddress() {
    // Shown when no host is available for browserAddress.
    return tr("This computer has no local network address now, so a browser cannot pair.");
}

QString Texts::approvalTitle() {
    return tr("Is this you?");
}

QString Texts::approvalSubtitle() {
    // The caution shown under approvalTitle.
    return tr("Approve only if this is the phone you\u2019re pairing right now.");
}

QString Texts::pairAnotherPhone() {
    return tr("Pair another phone");
}

} // namespace pemrok::gui
