@echo off
rem Undoes setup-screen.bat: stops and removes the service "TavrelDirectory",
rem the start-up entry of the display page and the program in
rem "%ProgramFiles%\Directory", and on request the player's data (its pairing
rem and the cached directory) in "%ProgramData%\Directory".
rem
rem Run it from the unpacked release archive in a Command Prompt opened with
rem "Run as administrator", signed in as the account that the screen uses:
rem
rem   uninstall-screen.bat [/delete-data | /keep-data]
rem
rem Without either, it asks whether to delete the data; "y" deletes it.
rem Each step checks the errorlevel on a line of its own rather than with
rem "&&" or "||", which some command interpreters get wrong.
setlocal EnableExtensions DisableDelayedExpansion

set "SERVICE=TavrelDirectory"
set "INSTALL=%ProgramFiles%\Directory"
set "DATA=%ProgramData%\Directory"
set "RUNKEY=HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
set "RUNVALUE=Directory display"

set "DELETE_DATA="
if /i "%~1"=="/delete-data" (set "DELETE_DATA=y") else if /i "%~1"=="/keep-data" (set "DELETE_DATA=n") else if not "%~1"=="" goto usage
if not "%~2"=="" goto usage

if not defined DELETE_DATA if exist "%DATA%\" set /p "DELETE_DATA=Also delete this screen's pairing and cached directory in %DATA%? [y/N] "

sc query %SERVICE% >nul 2>&1
if errorlevel 1 goto service_gone
sc stop %SERVICE% >nul 2>&1
set /a "TRIES=0"
:wait_stopped
sc query %SERVICE% | find "STOPPED" >nul
if not errorlevel 1 goto stopped
set /a "TRIES+=1"
if %TRIES% geq 30 (
  echo uninstall: the service %SERVICE% did not stop
  exit /b 1
)
ping -n 2 127.0.0.1 >nul
goto wait_stopped
:stopped
sc delete %SERVICE% >nul
if errorlevel 1 goto need_admin
echo Removed the service %SERVICE%.
:service_gone

reg query "%RUNKEY%" /v "%RUNVALUE%" >nul 2>&1
if errorlevel 1 goto entry_gone
reg delete "%RUNKEY%" /v "%RUNVALUE%" /f >nul
if errorlevel 1 goto need_admin
echo Removed the start-up entry "%RUNVALUE%".
:entry_gone
if exist "%LOCALAPPDATA%\Directory\" rmdir /s /q "%LOCALAPPDATA%\Directory"

if not exist "%INSTALL%\" goto program_gone
rmdir /s /q "%INSTALL%" 2>nul
if exist "%INSTALL%\" goto need_admin
echo Removed %INSTALL%.
:program_gone

if /i "%DELETE_DATA%"=="yes" set "DELETE_DATA=y"
if not exist "%DATA%\" exit /b 0
if /i not "%DELETE_DATA%"=="y" (
  echo Kept %DATA%; a later setup-screen.bat can keep its pairing.
  exit /b 0
)
rmdir /s /q "%DATA%" 2>nul
if exist "%DATA%\" goto need_admin
echo Removed %DATA%.
exit /b 0

:need_admin
echo uninstall: could not remove all of it; run this from a Command Prompt opened with "Run as administrator".
exit /b 1

:usage
echo usage: uninstall-screen.bat [/delete-data ^| /keep-data]
exit /b 2
