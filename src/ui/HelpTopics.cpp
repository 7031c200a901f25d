#include "ui/HelpTopics.h"

namespace jx::ui {

namespace {

// U+22EF stands for a card's menu button, U+203A separates the parts of a settings path.

HelpGroup helpGettingStarted() {
  // The braces fill HelpGroup by position, so title, symbol and topics must keep this order, as
  // must question and answer within a topic. Neighbouring literals are joined without anything
  // between them, which is why each piece that runs on ends in a space; drop one and two words
  // merge. The "four times" for Retina comes from doubling both sides: 1920 by 1080 is 2,073,600
  // pixels, 3840 by 2160 is 8,294,400.
  return {
      "Getting Started",
      "lightbulb",
      {
          {"What does Vellumar Redozo do?",
           "Vellumar Redozo adds extra screens to this computer, called virtual displays. They work like real "
           "screens: drag windows onto them, then watch and use them on an iPhone, iPad, Mac or any web browser."},
          {"How do I add a virtual display?",
           "Click Add Display at the top of the window and choose a size. Your virtual display is created "
           "immediately."},
          {"Where is my virtual display?",
           "It isn't on any real screen, so you won't see it on this computer. Move the pointer past the edge of your "
           "screen to reach it, or click Preview on its card to see it in a window."},
          {"Should I choose Standard or Retina?",
           "Standard uses less data and works well for most uses. Retina makes text and details sharper but sends "
           "four times as many pixels, which uses more processing power and bandwidth."},
          {"How do I move a virtual display?",
           "On the Virtual Displays page, drag it in Display Arrangement. Its position is saved for next time."},
          {"How do I rename a virtual display?",
           "On the Virtual Displays page, click \u22EF on its card and choose Rename. Devices watching it see the new "
           "name too."},
      }};
}

// These answers repeat values and labels that are set elsewhere, such as the 6 digits of the code,
// the 3 Mbps of the TV preset and the names of pages and switches. Nothing ties the text to them,
// so a change there has to be made here by hand. The TV answer warns that the preset reaches all
// browser viewers and points to Connected Devices for a single one, which the last topic then
// explains.
HelpGroup helpWatching() {
  return {
      "Watching on Another Device",
      "ipad.and.iphone",
      {
          {"How do I watch on another device?",
           "Put both devices on the same Wi-Fi or network. Then open the Vellumar app on an iPhone, iPad or Mac and "
           "pick this computer, or open the address on the Display Sharing page in any web browser. On a phone, you "
           "can scan the QR code instead."},
          {"Should I use the Vellumar app or a browser?",
           "The Vellumar app is designed for smooth, high-quality viewing on iPhone, iPad, and Mac. A browser lets "
           "you connect without installing an app, including on TVs and Android devices."},
          {"What is the pairing code?",
           "When Require Pairing Code is on, each new device needs this 6-digit code to view your displays. Paired "
           "devices are remembered. A code is always needed before a device can control this computer. Find it on the "
           "Display Sharing page or in the Vellumar Redozo menu."},
          {"What settings work best on a TV?",
           "On the Display Sharing page, choose TV Compatibility from Browser Preset under Web Browsers. It lowers "
           "the WebRTC bitrate limit to 3 Mbps and turns off Encrypt Browser Connections for compatibility with TV "
           "browsers. This applies to all browser viewers. Choose Standard to restore the default browser settings. "
           "Use Connected Devices to adjust one WebRTC browser individually."},
          {"Can I change the streaming quality for one device?",
           "Yes. On the Connected Devices page, choose a frame rate and maximum bitrate for an individual browser "
           "using WebRTC. These settings are saved for that device."},
      }};
}

// XTEST is the X extension through which a program can send made-up key and pointer events, so a
// server that lacks it leaves remote control no way in. The second answer sends the reader to the
// row that GeneralPage::addRemoteControlRow titles "Remote Control"; rename the two together. The
// symbol is the same one as on that row.
HelpGroup helpRemoteControl() {
  return {
      "Using This Computer From Another Device",
      "cursorarrow.click.2",
      {
          {"How do I control this computer from another device?",
           "Turn on Allow Remote Control on the Display Sharing page. Devices that have entered the pairing code can "
           "control the display they're viewing using a mouse, keyboard, or touch."},
          {"Why doesn't clicking or typing work?",
           "Check that Allow Remote Control is on on the Display Sharing page. Clicks and keys are passed to the X "
           "server through its XTEST extension: when the Permissions page shows Remote Control as not allowed, "
           "this computer's X server doesn't offer it, and Remote Control can't work there."},
      }};
}

HelpGroup helpFilesAndClipboard() {
  return {
      "Files and Clipboard With Another Computer",
      "arrow.left.arrow.right",
      {
          {"How do I send files to and from another computer?",
           "Connect with the Vellumar app on the other computer. From there, drag files onto the picture or click "
           "Send File. From this computer, click Send File\u2026 on the Connected Devices page, or use Send File To "
           "in the Vellumar Redozo menu of the tray. Files are saved to the other computer's Downloads folder, or the "
           "folder chosen there."},
          {"Why am I asked about my Downloads folder?",
           "Vellumar Redozo asks once, the first time a file arrives on this computer, because that's where it's "
           "saved. If you chose Not Now, the files are not saved; you're asked again when the next files arrive."},
          {"How do I change where received files are saved?",
           "On the Display Sharing page, under Receive Files, click Choose\u2026 and pick a folder. Click Use "
           "Downloads to go back. In the Vellumar app on the other computer, it's in Settings."},
          {"How do I copy and paste between this computer and another one?",
           "Turn on Clipboard Sync on the Display Sharing page here, and in Settings in the Vellumar app on the other "
           "computer. "
           "While they're connected, text you copy on one computer can be pasted on the other. Copies from password "
           "managers stay on the computer they were made on."},
          {"How do I stop receiving files?",
           "Turn off Receive Files on the Display Sharing page. In the Vellumar app on the other computer, it's in "
           "Settings."},
      }};
}

// The first two answers describe trade-offs, so they say when to go either way instead of naming
// one best setting. The last one promises what Reset All keeps: paired devices, the pairing code
// and the settings of individual devices. It must be reworded if the reset ever reaches further.
HelpGroup helpQuality() {
  return {
      "Image Quality and Performance",
      "tv",
      {
          {"What does Reduce Delay do?",
           "Shows frames as soon as they arrive for faster response. Turn it off for smoother video playback."},
          {"Why is the picture blurry or jumpy?",
           "A slow network can cause blurry or uneven video. Move closer to your router or use Ethernet. A higher "
           "Maximum Bitrate can improve image quality; a lower limit can help on slower Wi-Fi."},
          {"How do I undo my changes to the settings?",
           "Click Reset All on the Display Sharing page. Review the confirmation for the settings that will change. "
           "Paired devices, the pairing code, and individual device settings are kept."},
      }};
}

// The answer on encryption treats video and the rest apart because WebRTC encrypts its media
// itself, however the page was loaded, while the page and its other requests are encrypted only
// over HTTPS. The browser's warning comes from the certificate being made by this computer: no
// authority the browser knows has signed it, so the reader is told to compare the address instead.
HelpGroup helpPrivacy() {
  return {
      "Privacy and Safety",
      "lock.shield",
      {
          {"Can others see this computer's own screens?",
           "Yes, when Share Built-in and Connected Displays is on. Viewers can see everything shown on those screens. "
           "Keep Require Pairing Code on so that new devices need your code before viewing."},
          {"Is the connection private?",
           "The Vellumar app uses encryption by default. You can turn off Encrypt Connection for this computer in the "
           "Vellumar app. Browser encryption is controlled separately with Encrypt Browser Connections on the Display "
           "Sharing page. WebRTC video is encrypted even over HTTP, but the rest of the browser connection is not. "
           "With HTTPS, your browser may show a warning because this computer creates its own certificate. Check that "
           "the address matches the one shown in Vellumar Redozo before continuing."},
          {"What is a stream link?",
           "Copy Stream Link (MJPEG), in a display's \u22EF menu, copies a view-only link for apps such as OBS or "
           "VLC. Anyone who can reach this computer and has the link can view that display. Forget All on the Display "
           "Sharing page removes saved link permissions. With Require Pairing Code off, displays can still be viewed "
           "without a code."},
      }};
}

HelpGroup helpFixingProblems() {
  return {
      "Fixing Problems",
      "wrench.and.screwdriver",
      {
          {"This computer doesn't appear in the Vellumar app.",
           "Check that both devices are on the same network and Display Sharing is on. On an iPhone or iPad, allow "
           "Local Network access for Vellumar in Settings \u203A Privacy & Security \u203A Local Network (on a Mac, "
           "in the same place of its own settings). If this computer has a firewall, let it accept the ports shown "
           "on the Display Sharing page. You can also enter the address shown there."},
          {"The picture doesn't appear.",
           "Vellumar Redozo reads the screens through the X server. Check on the Permissions page that Screen "
           "Recording is allowed; if it was just allowed, quit and reopen Vellumar Redozo."},
          {"Why is a virtual display inactive?",
           "Sometimes a virtual display is switched off, for example by another program that changes the screen "
           "layout. On the Virtual Displays page, click Reactivate Display on its card."},
          {"Does Vellumar Redozo keep running when I close this window?",
           "Yes. Vellumar Redozo keeps running in the tray, so your displays keep working. Open the window again from "
           "the tray icon; without a tray, closing the window only minimises it. To quit, click Quit Vellumar Redozo "
           "on the Permissions page."},
      }};
}

}  // namespace

// The list is built on the first call and kept until the program ends, so callers may hold the
// reference and the topics in it. The order here is the order of the cards, and so of
// HelpPage::rows(): seven groups with 28 topics in all, the first row being the first topic of
// "Getting Started". Later calls return the same list without building the strings again.
const std::vector<HelpGroup>& helpGroups() {
  static const std::vector<HelpGroup> groups = {helpGettingStarted(),    helpWatching(), helpRemoteControl(),
                                                helpFilesAndClipboard(), helpQuality(),  helpPrivacy(),
                                                helpFixingProblems()};
  return groups;
}

}  // namespace jx::ui
