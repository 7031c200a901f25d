/*
 * Holds the fixed words of the sharing cards as constant tables, one for each card, mostly as
 * pairs of a title and an explanation. Words that depend on settings or hardware are made by the
 * view and detail functions of the card models instead, so a card's full text comes from both
 * places. Several strings name a button or menu choice defined elsewhere, and such names have to
 * be changed together.
 */
#include "shell/SharingCardTexts.h"

namespace jx::cards {

// The explanation under the pairing switch changes with the setting and comes from pairingView, as
// do the title and explanation of the forget row.
const PairingTexts kPairingTexts{
    .required = {"Require Pairing Code", ""},
    .newCode = "New Pairing Code",
    .forgetAll = "Forget All",
};

// The explanation quotes the title "Allow Remote Control" from the control card's table, so
// renaming that switch means editing this text too.
const ScreensTexts kScreensTexts{
    .share = {"Share Built-in and Connected Displays",
              "Share this computer's built-in screen and connected monitors alongside your virtual displays. Viewers "
              "can see everything shown on these screens and control them when Allow Remote Control is on."},
};

// Input reaches other programs here through the X server's XTest extension: without it there is nothing to grant
// and no settings to open.
const ControlTexts kControlTexts{
    .allow = {"Allow Remote Control",
              "Let paired devices control the display they're viewing using a mouse, keyboard, or touch. Stream links "
              "allow viewing only."},
    .pointer = {"Show Pointer On",
                "Viewing Device Only shows a responsive pointer that other viewers can't see. This Computer Only shows "
                "this computer's pointer to all viewers, with some delay. Both shows both pointers; this computer's "
                "pointer may trail slightly behind."},
    .unavailable = {"Remote Control Is Unavailable",
                    "This X server does not let programs post mouse and keyboard input (the XTest extension), so "
                    "viewers can't control this computer."},
    .codeExplanation =
        "To control this computer, enter this code on the other device\u2014even if no code was needed to view.",
};

// The folder's permissions are the file system's own: there are no privacy settings to open.
const ReceiveFilesTexts kReceiveFilesTexts{
    .receive = {"Receive Files", "Save files sent from your paired computers to this computer."},
    .saveTo = {"Save To", ""},
    .useDownloads = "Use Downloads",
    .choose = "Choose\u2026",
    .access = {"Allow Downloads Access",
               "Checks that files can be saved to Downloads. You can also wait until the first file arrives."},
};

// The button's words also appear in clipboardView, as the title of the unasked row and inside the
// advice to copy some text first. The three must match, or the advice names a button the user
// cannot find.
const ClipboardTexts kClipboardTexts{
    .sync = {"Clipboard Sync",
             "Copy text on one computer and paste it on the other while Vellumar is connected. Turn this on on both "
             "computers."},
    .allowAccess = "Allow Clipboard Access",
};

// The codec explanation comes from receiverCodecDetail because it depends on the encoder hardware.
// "Automatic" under the bitrate means the first entry of receiverBitrateOptions. Four times the
// pixels comes from doubling both sides: 1920 by 1080 becomes 3840 by 2160.
const ReceiverAppTexts kReceiverAppTexts{
    .card = {"Video Settings", "These settings apply to devices viewing through the Vellumar app."},
    .codec = {"Codec", ""},
    .frameRate = {"Frame Rate",
                  "Higher frame rates make motion smoother but use more resources. The source display limits the "
                  "frame rate. To view 120 fps, both displays must support 120 Hz."},
    .maxBitrate = {"Maximum Bitrate",
                   "Automatic adjusts for the display's resolution and frame rate. Choose a lower limit if your Wi-Fi "
                   "is slow."},
    .reduceDelay = {"Reduce Delay",
                    "Shows frames as soon as they arrive for faster response. Turn off for smoother video playback. "
                    "This setting is shared by iPhone and iPad viewers connected to this computer. On a Mac, the "
                    "Vellumar app saves it for each connection."},
    .quality = {"Shared Screen Quality",
                "Standard uses less data. Retina makes text and details sharper but sends four times as many pixels."},
};

// browserEncryptionView supplies the explanation, which differs between HTTPS and HTTP.
const BrowserEncryptionTexts kBrowserEncryptionTexts{
    .encrypt = {"Encrypt Browser Connections", ""},
};

// The frame rate note is kept in jpegFrameRateDetail, and jpegView shows it just for 60 frames per
// second.
const JPEGTexts kJPEGTexts{
    .card = {"Compatibility Streaming (JPEG)",
             "Used when WebRTC is unavailable or turned off. Uses more data, especially for video."},
    .frameRate = {"Frame Rate", ""},
    .maxBitrate = {"Maximum Bitrate", "Lower limits reduce data use but may reduce image quality and frame rate."},
};

// The quality explanation comes from webRTCView, since it depends on whether the codec can send
// Retina. The remark that codecs remember their own limits goes with the "for each codec" in
// webRTCDefaultsText, so the two should keep saying the same thing.
const WebRTCTexts kWebRTCTexts{
    .enabled = {"Efficient Streaming (WebRTC)", "Uses less data than JPEG and adapts to your network connection."},
    .codec = {"Codec", ""},
    .frameRate = {"Frame Rate", ""},
    .maxBitrate = {"Maximum Bitrate",
                   "Each codec remembers its own limit. Choose a lower limit for slower Wi-Fi or older devices."},
    .quality = {"Display Quality", ""},
    .reduceDelay = {"Reduce Delay",
                    "Shows frames as soon as they arrive for faster response. Turn off for smoother video playback. "
                    "Applies to browser viewers using WebRTC."},
};

}  // namespace jx::cards
