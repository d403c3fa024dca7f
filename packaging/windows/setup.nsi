; The setup a shop double-clicks: installs the program into Program Files (whose access list
; lets only administrators change it), adds it to the Start menu and to Apps & features, and
; updates an older version in place. Its uninstaller removes what the program put into the
; system and the program's files, and keeps the database and the backups unless told.
;
; Made by scripts/package-windows.sh:
;   makensis -DVERSION=0.1.2 -DSTAGE=folder -DOUTFILE=setup.exe [-DICON=file.ico]
;            [-DSIGN="command"] setup.nsi
; SIGN is run on the setup and on the uninstaller with the file's path added.
;
; For a technician: /S installs silently, /D=folder installs elsewhere (last, unquoted).
; The uninstaller takes /S (keeps the database) and /S /REMOVEDATA (removes it too).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "TextFunc.nsh"

!define PRODUCT "Tarvik DB Server"
!define PUBLISHER "Tarvik"
!define EXE "tarvik-dbserver.exe"
!define SERVICE "TarvikPosDb"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvikDbServer"
!define WINDOW_CLASS "com.tarvik.dbserver.main"
!define QUIT_MESSAGE "com.tarvik.dbserver.quit"
!define MENU_FOLDER "$SMPROGRAMS\${PRODUCT}"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} Setup"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; An update goes where the version it replaces was installed, unless /D= says otherwise.
InstallDirRegKey HKLM "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN
!finalize '${SIGN} "%1"'
!uninstfinalize '${SIGN} "%1"'
!endif

!ifdef ICON
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var ProgramWasRunning
Var ServiceStopped
Var RemoveData
Var Folders

; Asks the running program to end as "Quit tray" does, through its single-instance channel
; (the registered message to its main window), and waits for it. A version from before that
; message knows only the closing of its window, which ends it the same way.
!macro QUIT_PROGRAM un
Function ${un}QuitProgram
  StrCpy $ProgramWasRunning 0
  StrCpy $R3 0
  ${Do}
    FindWindow $R0 "${WINDOW_CLASS}"
    ${If} $R0 == 0
      Return
    ${EndIf}
    StrCpy $ProgramWasRunning 1
    DetailPrint "Asking ${PRODUCT} to quit"
    System::Call 'user32::GetWindowThreadProcessId(p $R0, *i .r1) i'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i $1) p .r2'
    System::Call 'user32::RegisterWindowMessageW(w "${QUIT_MESSAGE}") i .r3'
    System::Call 'user32::PostMessageW(p $R0, i $3, p 0, p 0) i'
    System::Call 'kernel32::WaitForSingleObject(p $2, i 5000) i .r4'
    ${If} $4 != 0
      SendMessage $R0 0x0010 0 0 /TIMEOUT=5000 ; WM_CLOSE
      System::Call 'kernel32::WaitForSingleObject(p $2, i 30000) i .r4'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p $2)'
    ${If} $4 != 0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} is still running. Quit it from its icon in the notification area \
        (Quit tray), then press Retry." /SD IDCANCEL IDRETRY +2
      Abort "${PRODUCT} is still running."
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${LoopUntil} $R3 >= 5
FunctionEnd
!macroend
!insertmacro QUIT_PROGRAM ""
!insertmacro QUIT_PROGRAM "un."

; The service's state word in sc's answer ("RUNNING", "STOPPED"), or "NONE".
Function ServiceState
  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
  Pop $0
  Pop $1
  ${If} $0 != 0
    Push "NONE"
    Return
  ${EndIf}
  ClearErrors
  ${WordFind} "$1" "RUNNING" "E+1{" $2
  ${IfNot} ${Errors}
    Push "RUNNING"
    Return
  ${EndIf}
  ClearErrors
  ${WordFind} "$1" "STOPPED" "E+1{" $2
  ${IfNot} ${Errors}
    Push "STOPPED"
    Return
  ${EndIf}
  Push "CHANGING"
FunctionEnd

; Waits up to 60 s for the state on the stack.
Function WaitService
  Exch $R5
  StrCpy $R6 0
  ${Do}
    Call ServiceState
    Pop $R7
    ${If} $R7 == $R5
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $R6 $R6 + 1
  ${LoopUntil} $R6 >= 120
  Pop $R5
FunctionEnd

; Whether the service runs the server from this folder's pgsql (by its long or short name).
Function ServiceRunsFromHere
  ReadRegStr $0 HKLM "SYSTEM\CurrentControlSet\Services\${SERVICE}" "ImagePath"
  ${If} $0 == ""
    Push 0
    Return
  ${EndIf}
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
  ${EndIf}
  GetFullPathName /SHORT $3 "$INSTDIR"
  ${ForEach} $4 1 2 + 1
    ${If} $4 == 1
      StrCpy $5 "$INSTDIR\pgsql\"
    ${Else}
      StrCpy $5 "$3\pgsql\"
    ${EndIf}
    StrLen $6 $5
    StrCpy $7 $0 $6
    ${If} $7 == $5 ; StrCmp ignores letter case, as Windows paths do
      Push 1
      Return
    ${EndIf}
  ${Next}
  Push 0
FunctionEnd

Function .onInit
  SetRegView 64
  ; Never replace a newer version with an older one.
  ReadRegStr $3 HKLM "${UNINST_KEY}" "DisplayVersion"
  ${If} $3 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${EXE}"
    GetDLLVersion "$INSTDIR\${EXE}" $4 $5
    ${IfNot} ${Errors}
      IntOp $6 $4 >> 16
      IntOp $7 $4 & 0xFFFF
      IntOp $8 $5 >> 16
      StrCpy $3 "$6.$7.$8"
    ${EndIf}
  ${EndIf}
  ${If} $3 != ""
    ${VersionCompare} "${VERSION}" "$3" $9
    ${If} $9 == 2
      MessageBox MB_OK|MB_ICONSTOP "This setup holds ${PRODUCT} ${VERSION}, which is older \
        than the version $3 installed in $INSTDIR. Nothing was changed. To go back to an \
        older version, uninstall this one first (the database and the backups are kept)." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext all
  Call QuitProgram

  ; The service's files are replaced only while it is stopped: it stops for those seconds.
  StrCpy $ServiceStopped 0
  Call ServiceRunsFromHere
  Pop $0
  ${If} $0 == 1
    Call ServiceState
    Pop $1
    ${If} $1 != "STOPPED"
      DetailPrint "Stopping the database service while its files are replaced"
      nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE}'
      Pop $2
      Push "STOPPED"
      Call WaitService
      StrCpy $ServiceStopped 1
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  ; The pgsql folders are replaced whole, so no file of an older server stays behind.
  RMDir /r "$INSTDIR\pgsql"
  RMDir /r "$INSTDIR\pgsql-15"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ${If} $ServiceStopped == 1
    DetailPrint "Starting the database service again"
    nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $2
    Push "RUNNING"
    Call WaitService
  ${EndIf}

  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  CreateShortcut "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKLM "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINST_KEY}" "EstimatedSize" "$0"

  ; An update started while the program ran brings it back; it moves the service onto this
  ; folder and writes its logon task for it at its start.
  ${If} $ProgramWasRunning == 1
    Exec '"$INSTDIR\${EXE}" --tray'
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  InitPluginsDir
  StrCpy $RemoveData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Keep the database and the backups?$\n$\n\
      Yes (recommended): the database, this computer's backups and the settings stay, and \
      installing ${PRODUCT} again takes them up as they are.$\n\
      No: they are removed too (you are asked once more, with the folders named)." \
      /SD IDYES IDYES keep
    ExecWait '"$INSTDIR\${EXE}" --uninstall-folders "$PLUGINSDIR\folders.txt"'
    StrCpy $Folders ""
    ClearErrors
    FileOpen $2 "$PLUGINSDIR\folders.txt" r
    ${IfNot} ${Errors}
      ${Do}
        FileReadUTF16LE $2 $3
        ${If} ${Errors}
          ${Break}
        ${EndIf}
        ${TrimNewLines} "$3" $3
        StrCpy $Folders "$Folders$\n    $3"
      ${Loop}
      FileClose $2
    ${EndIf}
    MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "Remove the database for good?$\n$\n\
      These folders are deleted, with every sale in them:$Folders$\n$\n\
      and the settings file $COMMONPROGRAMDATA\Tarvik\dbserver.json. The backup folder you \
      chose (another computer, a share or a drive) is not touched." /SD IDNO IDNO keep
    StrCpy $RemoveData 1
  keep:
  ${EndIf}

  Call un.QuitProgram
  DetailPrint "Removing the service, the firewall rule and the logon task"
  ${If} $RemoveData == 1
    ExecWait '"$INSTDIR\${EXE}" --uninstall --remove-data' $0
  ${Else}
    ExecWait '"$INSTDIR\${EXE}" --uninstall' $0
  ${EndIf}
  ${If} $0 != 0
    DetailPrint "Not everything could be removed: see $COMMONPROGRAMDATA\Tarvik\logs\dbserver.log"
  ${EndIf}

  ; Only what the setup put there: a folder the owner chose may hold other files.
  RMDir /r "$INSTDIR\pgsql"
  RMDir /r "$INSTDIR\pgsql-15"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${MENU_FOLDER}\${PRODUCT}.lnk"
  Delete "${MENU_FOLDER}\Uninstall ${PRODUCT}.lnk"
  RMDir "${MENU_FOLDER}"
  DeleteRegKey HKLM "${UNINST_KEY}"
SectionEnd
