; Velvane's Windows installer (NSIS 3, makensis). Per user: no administrator rights, the
; program in %LOCALAPPDATA%\Programs\Velvane, a Start-menu shortcut, and an uninstaller
; listed in the user's "Apps". Built by the "installer" target (cmake/windows/app.cmake),
; which passes VERSION, STAGE (the folder holding what is shipped) and OUT.
; Neither the installer nor the programs it installs are signed (docs/windows.md).

; A 64-bit installer: it runs wherever velvane.exe does (and under a 64-bit-only Wine).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Velvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.velvane.studio"

Name "${PRODUCT}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${STAGE}\velvane.ico"
UninstallIcon "${STAGE}\velvane.ico"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador de ${PRODUCT}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Velvane; FFmpeg y x264 bajo la GPL (ver LICENCIAS.txt)"

!include "MUI2.nsh"
!define MUI_ICON "${STAGE}\velvane.ico"
!define MUI_UNICON "${STAGE}\velvane.ico"
!define MUI_FINISHPAGE_RUN "$INSTDIR\velvane.exe"
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENCIAS.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

Section "Velvane"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}\velvane.exe"
  File "${STAGE}\ffmpeg.exe"
  File "${STAGE}\velvane.ico"
  File "${STAGE}\LICENCIAS.txt"
  SetOutPath "$INSTDIR\licencias"
  File "${STAGE}\licencias\*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Desinstalar.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\velvane.exe" "" "$INSTDIR\velvane.ico" 0
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velvane"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velvane.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Desinstalar.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Desinstalar.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes exactly what the installer put there. The keys in the Credential Manager and
; the window's profile under %LOCALAPPDATA%\com.velvane.studio stay: they are the user's.
Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\velvane.exe"
  Delete "$INSTDIR\ffmpeg.exe"
  Delete "$INSTDIR\velvane.ico"
  Delete "$INSTDIR\LICENCIAS.txt"
  RMDir /r "$INSTDIR\licencias"
  Delete "$INSTDIR\Desinstalar.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
