; The Windows installer of tillportd, built by scripts/build-windows-installer:
;   makensis -DBUILD=<build-windows dir> -DSOURCE=<source tree> -DVERSION=<x.y.z> -DOUTFILE=<setup.exe> tillport.nsi
; Installs the program, its data folders and fonts in Program Files\Tillport,
; the sample configuration as %ProgramData%\Tillport\config.ini unless one is
; there already (an upgrade keeps it), registers the service tillportd and
; starts it. The uninstaller removes the service and the program; the
; configuration stays unless the user asks for its removal (/REMOVECONFIG
; on a silent uninstall).
Unicode true
; A 64-bit installer for a 64-bit program (and for a 64-bit Wine in the tests).
Target amd64-unicode
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"

Name "Tillport ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tillport"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tillport"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Tillport"
  ; An upgrade: the running service lets go of the program's files first.
  ${If} ${FileExists} "$INSTDIR\tillportd.exe"
    nsExec::ExecToLog '"$INSTDIR\tillportd.exe" --uninstall-service'
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${BUILD}\tillportd.exe"
  File /r "${BUILD}\templates"
  File /r "${BUILD}\static"
  File /r "${BUILD}\translations"
  File /r "${BUILD}\fonts"
  SetOutPath "$INSTDIR\config"
  File /oname=config.ini.sample "${SOURCE}\config\config.ini"

  ; The configuration lives apart from the program and outlives upgrades.
  CreateDirectory "$APPDATA\Tillport"
  ${IfNot} ${FileExists} "$APPDATA\Tillport\config.ini"
    CopyFiles /SILENT "$INSTDIR\config\config.ini.sample" "$APPDATA\Tillport\config.ini"
  ${EndIf}

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tillport"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Tillport"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  nsExec::ExecToLog '"$INSTDIR\tillportd.exe" --install-service'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service could not be registered (status $0)"
    SetErrors
  ${EndIf}
  nsExec::ExecToLog 'sc.exe start tillportd'
SectionEnd

Section "Uninstall"
  nsExec::ExecToLog '"$INSTDIR\tillportd.exe" --uninstall-service'
  Delete "$INSTDIR\tillportd.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR\templates"
  RMDir /r "$INSTDIR\static"
  RMDir /r "$INSTDIR\translations"
  RMDir /r "$INSTDIR\fonts"
  RMDir /r "$INSTDIR\config"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVECONFIG" $R1
  ${IfNot} ${Errors}
    RMDir /r "$APPDATA\Tillport"
  ${ElseIfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION "Remove the configuration and logs in $APPDATA\Tillport as well?" /SD IDNO IDNO keep
      RMDir /r "$APPDATA\Tillport"
    keep:
  ${EndIf}
SectionEnd
