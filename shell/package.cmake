# The Debian package of the program (`make package`): what `install` puts under /usr, made into a
# .deb by CPack in the build folder, which the build has already compiled the program into.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellix-desktop)
set(CPACK_PACKAGE_VENDOR pellix)
set(CPACK_PACKAGE_CONTACT pellix)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[A desktop workbench for a Pellix agent service, an AI agent server on this
computer or on the local network: chat with its models and watch replies stream
in with the model's thinking, tool calls, plans and approvals; keep several
conversations; browse and create tasks; and use its image, video and voice
endpoints. The interface is in Chinese.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_STRIP_FILES ON)

# The libraries the program links become Depends through dpkg-shlibdeps. The web view loads its
# media elements at run time, so no linked library names them, and WebKitGTK itself depends only
# on GStreamer's base and good plugins (MP3, WAV, the MP4 container). With those alone the web
# view has no MediaRecorder (dictation) and plays no H.264 video (generated videos): the AAC
# encoder and the H.264 decoder it takes are in the bad plugins. FFmpeg's decoders widen what
# plays, and the GL elements let video frames reach the screen without a copy; WebKitGTK warns
# without them but works. The interface is Chinese and its tool buttons are emoji: a desktop
# without a CJK or a colour emoji font draws them as empty boxes.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "gstreamer1.0-libav, gstreamer1.0-gl, fonts-noto-cjk, fonts-noto-color-emoji")

include(CPack)
