; The Windows installer: per machine into Program Files\Flyvane, a Start-menu
; entry, an entry under Add/Remove Programs, and inbound firewall rules for
; both programs, TCP and UDP, on private networks. tools/build-windows runs

;   makensis -DVERSION=<version> -DFILE_VERSION=<a.b.c.d> -DSTAGE=<folder with the .exe files> -DOUTFILE=<setup.exe> flyvane.nsi

; A 64-bit installer, like the programs (and Wine runs it without 32-bit support).
Target amd64-unicode
!ifndef VERSION | FILE_VERSION | STAGE | OUTFILE
  !error "VERSION, FILE_VERSION (four numbers), STAGE and OUTFILE must be given with -D"
!endif

!include "MUI2.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Flyvane"
!define FIREWALL_RULE "Flyvane"

Name "Flyvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Flyvane"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "Flyvane ${VERSION}"

VIProductVersion "${FILE_VERSION}"
VIAddVersionKey /LANG=1046 "ProductName" "Flyvane"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do Flyvane"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "© Flyvane"

!define MUI_FINISHPAGE_RUN "$INSTDIR\flyvane.exe"
; The joystick for every simulator needs vJoy, which is not ours to ship.
!define MUI_FINISHPAGE_TEXT "O Flyvane está instalado.$\r$\n$\r$\nPara simuladores que só leem joysticks, instale também o vJoy 2.2.2.0 (o driver de joystick virtual assinado para o Windows 10 e 11) e configure o dispositivo 1 com 8 eixos e 32 botões: no Flyvane, ligue $\"Joystick virtual$\" e clique em $\"Configurar vJoy$\". O LEIA-ME diz como."
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\LEIA-ME.txt"
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Abrir o LEIA-ME"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "O Flyvane precisa do Windows de 64 bits." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; A rule that netsh cannot add (no firewall service, a policy) only leaves
; the user to allow the program by hand: the install goes on.
!macro AllowInbound PROGRAM PROTOCOL
  nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\${PROGRAM}" protocol=${PROTOCOL} enable=yes profile=private'
  Pop $0
!macroend

; TCP for the page and the WebSocket, UDP for the data channel, as Windows'
; own prompt would allow them.
!macro FirewallRules
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  !insertmacro AllowInbound flyvane.exe TCP
  !insertmacro AllowInbound flyvane.exe UDP
  !insertmacro AllowInbound flyvane-relay.exe TCP
  !insertmacro AllowInbound flyvane-relay.exe UDP
!macroend

Section "Flyvane"
  SetOutPath "$INSTDIR"
  File "${STAGE}/flyvane.exe"
  File "${STAGE}/flyvane-relay.exe"
  File "${STAGE}/LEIA-ME.txt"
  File "${STAGE}/copyright.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Flyvane.lnk" "$INSTDIR\flyvane.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Flyvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Flyvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\flyvane.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  !insertmacro FirewallRules
SectionEnd

; The settings stay: they live in the user's folder and a new install reads them.
Section "Uninstall"
  nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  Delete "$SMPROGRAMS\Flyvane.lnk"
  Delete "$INSTDIR\flyvane.exe"
  Delete "$INSTDIR\flyvane-relay.exe"
  Delete "$INSTDIR\LEIA-ME.txt"
  Delete "$INSTDIR\copyright.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
