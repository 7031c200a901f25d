#include "ui/HelpTopics.h"

#include "remote/RemoteControl.h"

namespace jx::ui {

const std::vector<HelpGroup>& helpGroups() {
  // U+22EF stands for a card's menu button, U+203A separates the parts of a settings path.
  static const std::vector<HelpGroup> groups = {
      {"Getting Started",
       "lightbulb",
       {
           {"What does Vellumar Redozo do?",
            "Vellumar Redozo adds extra screens to your Mac, called virtual displays. They work like real screens: "
            "drag windows onto them, then watch and use them on an iPhone, iPad, another Mac or any web browser."},
           {"How do I add a virtual display?",
            "Click Add Display at the top of the window and choose a size. Your virtual display is created "
            "immediately."},
           {"Where is my virtual display?",
            "It isn't on any real screen, so you won't see it on this Mac. Move the pointer past the edge of your "
            "screen to reach it, or click Preview on its card to see it in a window."},
           {"Should I choose Standard or Retina?",
            "Standard uses less data and works well for most uses. Retina makes text and details sharper but sends "
            "four times as many pixels, which uses more processing power and bandwidth."},
           {"How do I move a virtual display?",
            "On the Virtual Displays page, drag it in Display Arrangement. Its position is saved for next time."},
           {"How do I rename a virtual display?",
            "On the Virtual Displays page, click \u22EF on its card and choose Rename. Devices watching it see the new "
            "name too."},
       }},
      {"Watching on Another Device",
       "ipad.and.iphone",
       {
           {"How do I watch on another device?",
            "Put both devices on the same Wi-Fi or network. Then open the Vellumar app on an iPhone, iPad or Mac and "
            "pick this Mac, or open the address on the Display Sharing page in any web browser. On a phone, you can "
            "scan the QR code instead."},
           {"Should I use the Vellumar app or a browser?",
            "The Vellumar app is designed for smooth, high-quality viewing on iPhone, iPad, and Mac. A browser lets "
            "you connect without installing an app, including on TVs and Android devices."},
           {"What is the pairing code?",
            "When Require Pairing Code is on, each new device needs this 6-digit code to view your displays. Paired "
            "devices are remembered. A code is always needed before a device can control this Mac. Find it on the "
            "Display Sharing page or in the Vellumar Redozo menu."},
           {"What settings work best on a TV?",
            "On the Display Sharing page, choose TV Compatibility from Browser Preset under Web Browsers. It lowers "
            "the WebRTC bitrate limit to 3 Mbps and turns off Encrypt Browser Connections for compatibility with TV "
            "browsers. This applies to all browser viewers. Choose Standard to restore the default browser settings. "
            "Use Connected Devices to adjust one WebRTC browser individually."},
           {"Can I change the streaming quality for one device?",
            "Yes. On the Connected Devices page, choose a frame rate and maximum bitrate for an individual browser "
            "using WebRTC. These settings are saved for that device."},
       }},
      {"Using This Mac From Another Device",
       "cursorarrow.click.2",
       {
           {"How do I control this Mac from another device?",
            "Turn on Allow Remote Control on the Display Sharing page. Devices that have entered the pairing code can "
            "control the display they're viewing using a mouse, keyboard, or touch."},
           {"Why doesn't clicking or typing work?",
            "On the Display Sharing page, click Open Settings. In System Settings \u203A " +
                RemoteControl::accessibilitySettingsPath() +
                ", turn on Vellumar Redozo, then click Quit & Reopen to enable remote control."},
       }},
      {"Files and Clipboard Between Macs",
       "arrow.left.arrow.right",
       {
           {"How do I send files between two Macs?",
            "Connect with the Vellumar app on the other Mac. From that Mac, drag files onto the picture or click Send "
            "File. From this Mac, click Send File\u2026 on the Connected Devices page, or use Send File To in the menu "
            "bar menu. Files are saved to the other Mac's Downloads folder, or the folder chosen on that Mac."},
           {"Why does macOS ask about my Downloads folder?",
            "macOS asks once, the first time a file arrives on this Mac, because that's where it's saved. If you chose "
            "Don't Allow, turn on Downloads Folder for Vellumar Redozo in System Settings \u203A Privacy & Security "
            "\u203A Files & Folders."},
           {"How do I change where received files are saved?",
            "On the Display Sharing page, under Receive Files, click Choose\u2026 and pick a folder. Click Use "
            "Downloads to go back. In the Vellumar app on a Mac, it's in Settings."},
           {"How do I copy and paste between two Macs?",
            "Turn on Clipboard Sync on the Display Sharing page here, and in Settings in the Vellumar app on the other "
            "Mac. While they're connected, text you copy on one Mac can be pasted on the other. Copies from password "
            "managers stay on their own Mac. If macOS asks about reading the clipboard, set the app to Always Allow in "
            "System Settings \u203A Privacy & Security \u203A Paste from Other Apps."},
           {"How do I stop receiving files?",
            "Turn off Receive Files on the Display Sharing page. In the Vellumar app on a Mac, it's in Settings."},
       }},
      {"Image Quality and Performance",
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
       }},
      {"Privacy and Safety",
       "lock.shield",
       {
           {"Can others see my Mac's own screen?",
            "Yes, when Share Built-in and Connected Displays is on. Viewers can see everything shown on those screens. "
            "Keep Require Pairing Code on so that new devices need your code before viewing."},
           {"Is the connection private?",
            "The Vellumar app uses encryption by default. You can turn off Encrypt Connection for a Mac in the "
            "Vellumar app. Browser encryption is controlled separately with Encrypt Browser Connections on the Display "
            "Sharing page. WebRTC video is encrypted even over HTTP, but the rest of the browser connection is not. "
            "With HTTPS, your browser may show a warning because this Mac creates its own certificate. Check that the "
            "address matches the one shown in Vellumar Redozo before continuing."},
           {"What is a stream link?",
            "Copy Stream Link (MJPEG), in a display's \u22EF menu, copies a view-only link for apps such as OBS or "
            "VLC. Anyone who can reach this Mac and has the link can view that display. Forget All on the Display "
            "Sharing page removes saved link permissions. With Require Pairing Code off, displays can still be viewed "
            "without a code."},
       }},
      {"Fixing Problems",
       "wrench.and.screwdriver",
       {
           {"This Mac doesn't appear in the Vellumar app.",
            "Check that both devices are on the same network and Display Sharing is on. Allow Local Network access for "
            "Vellumar in Settings \u203A Privacy & Security \u203A Local Network (System Settings on a Mac). You can "
            "also enter the address shown on the Display Sharing page."},
           {"The picture doesn't appear.",
            "Vellumar Redozo needs permission to record the screen. On the Permissions page, click Open System "
            "Settings next to Screen Recording and turn on Vellumar Redozo. Then quit and reopen Vellumar Redozo."},
           {"Why is a virtual display inactive?",
            "Sometimes macOS deactivates a virtual display. On the Virtual Displays page, click Reactivate Display on "
            "its card."},
           {"Does Vellumar Redozo keep running when I close this window?",
            "Yes. Vellumar Redozo stays in the menu bar at the top of your screen, so your displays keep working. To "
            "quit, click Quit Vellumar Redozo on the Permissions page."},
       }},

  };
  return groups;
}

}  // namespace jx::ui
