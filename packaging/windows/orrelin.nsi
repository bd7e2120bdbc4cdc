; The Windows installer of Orrelin, for Debian's makensis (scripts/windows gives the defines):
;   VERSION  the program's version        STAGE  the folder with the files to install
;   OUTFILE  the installer to write
; It installs for the user running it (no administrator rights needed), or for every user of the
; machine when run elevated; /CurrentUser or /AllUsers on its command line chooses. It makes a
; Start-menu entry, opens .crelt files in the Decrypt tab, adds "Encrypt with Orrelin" to
; Explorer's menu of every file, puts orrelin.exe on the PATH, and registers an uninstaller in
; the list of installed programs, which takes all of that away again.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrStr}
${UnStrRep}
${UnStrStr}

Name "Orrelin"
OutFile "${OUTFILE}"
BrandingText "Orrelin ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Orrelin"
VIAddVersionKey "FileDescription" "Orrelin setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Orrelin contributors"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orrelin"
!define USER_ENVIRONMENT "Environment"
!define MACHINE_ENVIRONMENT "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

!define MUI_ICON "${STAGE}\orrelin.ico"
!define MUI_UNICON "${STAGE}\orrelin.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var scope       ; "all" (every user, HKLM) or "current" (this user, HKCU)
Var bin         ; the folder that goes on the PATH

; Chooses the scope from the command line, else from the rights the program runs with.
!macro choose_scope
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AllUsers" $R1
  ${IfNot} ${Errors}
    StrCpy $scope "all"
  ${Else}
    ClearErrors
    ${GetOptions} $R0 "/CurrentUser" $R1
    ${IfNot} ${Errors}
      StrCpy $scope "current"
    ${Else}
      UserInfo::GetAccountType
      Pop $R1
      ${If} $R1 == "Admin"
        StrCpy $scope "all"
      ${Else}
        StrCpy $scope "current"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $scope == "all"
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

Function .onInit
  !insertmacro choose_scope
  ; /D= on the command line has set the folder already.
  ${If} $INSTDIR == ""
    ${If} $scope == "all"
      StrCpy $INSTDIR "$PROGRAMFILES64\Orrelin"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\Orrelin"
    ${EndIf}
  ${EndIf}
FunctionEnd

Function un.onInit
  !insertmacro choose_scope
FunctionEnd

; The PATH value of the scope into $R0 (empty where there is none).
!macro read_path
  ${If} $scope == "all"
    ReadRegStr $R0 HKLM "${MACHINE_ENVIRONMENT}" "Path"
  ${Else}
    ReadRegStr $R0 HKCU "${USER_ENVIRONMENT}" "Path"
  ${EndIf}
!macroend

!macro write_path
  ${If} $scope == "all"
    WriteRegExpandStr HKLM "${MACHINE_ENVIRONMENT}" "Path" $R0
  ${Else}
    WriteRegExpandStr HKCU "${USER_ENVIRONMENT}" "Path" $R0
  ${EndIf}
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
!macroend

Section "Orrelin"
  SetOutPath "$INSTDIR"
  File "${STAGE}\orrelin-gui.exe"
  File "${STAGE}\README.txt"
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\orrelin.exe"
  SetOutPath "$INSTDIR\licences"
  File "${STAGE}\licences\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Orrelin.lnk" "$INSTDIR\orrelin-gui.exe" "" "$INSTDIR\orrelin-gui.exe" 0

  ; .crelt files open in the Decrypt tab; any file has "Encrypt with Orrelin".
  WriteRegStr SHCTX "Software\Classes\.crelt" "" "Orrelin.crelt"
  WriteRegStr SHCTX "Software\Classes\Orrelin.crelt" "" "Orrelin encrypted file"
  WriteRegStr SHCTX "Software\Classes\Orrelin.crelt\DefaultIcon" "" '"$INSTDIR\orrelin-gui.exe",0'
  WriteRegStr SHCTX "Software\Classes\Orrelin.crelt\shell\open\command" "" '"$INSTDIR\orrelin-gui.exe" "%1"'
  WriteRegStr SHCTX "Software\Classes\*\shell\Orrelin.Encrypt" "" "Encrypt with Orrelin"
  WriteRegStr SHCTX "Software\Classes\*\shell\Orrelin.Encrypt" "Icon" '"$INSTDIR\orrelin-gui.exe",0'
  WriteRegStr SHCTX "Software\Classes\*\shell\Orrelin.Encrypt\command" "" '"$INSTDIR\orrelin-gui.exe" --encrypt "%1"'
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  ; orrelin.exe on the PATH, unless it is there already or the value is too long to edit here
  ; whole (it would be cut short).
  StrCpy $bin "$INSTDIR\bin"
  !insertmacro read_path
  StrLen $R2 $R0
  ${StrStr} $R1 "$R0;" "$bin;"
  ${If} $R1 != ""
    DetailPrint "$bin is on the PATH already"
  ${ElseIf} $R2 > 7000
    DetailPrint "The PATH is too long to change here: add $bin to it yourself"
  ${Else}
    ${If} $R0 == ""
      StrCpy $R0 "$bin"
    ${Else}
      StrCpy $R0 "$R0;$bin"
    ${EndIf}
    !insertmacro write_path
  ${EndIf}

  ; The entry of the list of installed programs; its uninstaller keeps the scope.
  ${If} $scope == "all"
    StrCpy $R3 "/AllUsers"
  ${Else}
    StrCpy $R3 "/CurrentUser"
  ${EndIf}
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "Orrelin"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "Orrelin"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\orrelin-gui.exe",0'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" $R3'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" $R3 /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $R4 $R5 $R6
  IntFmt $R4 "0x%08X" $R4
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $R4
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\orrelin-gui.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\bin\orrelin.exe"
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Orrelin.lnk"

  ; .crelt goes back to no program only where it still names this one.
  ReadRegStr $R0 SHCTX "Software\Classes\.crelt" ""
  ${If} $R0 == "Orrelin.crelt"
    DeleteRegKey SHCTX "Software\Classes\.crelt"
  ${EndIf}
  DeleteRegKey SHCTX "Software\Classes\Orrelin.crelt"
  DeleteRegKey SHCTX "Software\Classes\*\shell\Orrelin.Encrypt"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'

  ; The PATH loses this program's folder and nothing else.
  StrCpy $bin "$INSTDIR\bin"
  !insertmacro read_path
  ${UnStrStr} $R1 ";$R0;" ";$bin;"
  ${If} $R1 != ""
    ${UnStrRep} $R0 ";$R0;" ";$bin;" ";"
    ; Without the two separators added above.
    StrCpy $R0 $R0 "" 1
    StrCpy $R0 $R0 -1
    ${If} $R0 == ""
      ${If} $scope == "all"
        DeleteRegValue HKLM "${MACHINE_ENVIRONMENT}" "Path"
      ${Else}
        DeleteRegValue HKCU "${USER_ENVIRONMENT}" "Path"
      ${EndIf}
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${Else}
      !insertmacro write_path
    ${EndIf}
  ${EndIf}

  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
SectionEnd
