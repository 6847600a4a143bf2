@echo off
rem Sets up this PC as a lobby screen: copies directory.exe into
rem "%ProgramFiles%\Directory", pairs the player with the server, registers
rem the player as the service "TavrelDirectory" (automatic start, restarted
rem on failure) and starts it, and has the signed-in user's sign-in open the
rem display page full screen in the browser (kiosk mode).
rem
rem Run it from the unpacked release archive in a Command Prompt opened with
rem "Run as administrator", signed in as the account that the screen uses:
rem
rem   setup-screen.bat [/port:N] [/browser:PATH] [server-address [pairing-code]]
rem
rem   /port:N         the player's local port (default 8765)
rem   /browser:PATH   the browser to open at sign-in (default: Microsoft Edge,
rem                   else Google Chrome)
rem
rem The server address and the pairing code, when not given, are asked for.
rem On a PC that is already paired an empty server address keeps the
rem pairing: run the script again that way to update the program from a newer
rem archive. uninstall-screen.bat undoes it all.
rem
rem Each step checks the errorlevel on a line of its own rather than with
rem "&&" or "||", which some command interpreters get wrong.
setlocal EnableExtensions DisableDelayedExpansion

set "SERVICE=TavrelDirectory"
set "SOURCE=%~dp0directory.exe"
set "INSTALL=%ProgramFiles%\Directory"
set "EXE=%ProgramFiles%\Directory\directory.exe"
set "DATA=%ProgramData%\Directory"
set "RUNKEY=HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
set "RUNVALUE=Directory display"
set "PORT=8765"
set "BROWSER="
set "SERVER="
set "CODE="

:args
if "%~1"=="" goto args_done
set "ARG=%~1"
if /i "%ARG:~0,6%"=="/port:" (set "PORT=%ARG:~6%" & shift & goto args)
if /i "%ARG:~0,9%"=="/browser:" (set "BROWSER=%ARG:~9%" & shift & goto args)
if "%ARG:~0,1%"=="/" goto usage
if not defined SERVER (set "SERVER=%ARG%") else if not defined CODE (set "CODE=%ARG%") else goto usage
shift
goto args
:args_done
set "PORTNUM="
set /a "PORTNUM=%PORT%" >nul 2>&1
if not "%PORTNUM%"=="%PORT%" goto usage
if %PORTNUM% lss 1 goto usage
if %PORTNUM% gtr 65535 goto usage
if defined BROWSER if not exist "%BROWSER%" (
  echo setup: no browser at "%BROWSER%"
  exit /b 1
)
if not exist "%SOURCE%" (
  echo setup: directory.exe is not beside this script; run it from the unpacked archive.
  exit /b 1
)

rem --- The answers.
set "PAIRED="
if exist "%DATA%\player.json" set "PAIRED=1"
if defined SERVER goto have_server
if defined PAIRED echo This PC is already paired. Press Enter to keep its pairing, or type a server address to pair it anew.
set /p "SERVER=Server address (for example https://directory.example.org): "
:have_server
if not defined SERVER (
  if defined PAIRED goto answers_done
  echo setup: a server address is needed to pair this PC.
  exit /b 1
)
rem A bare host name means HTTPS.
if /i not "%SERVER:~0,8%"=="https://" if /i not "%SERVER:~0,7%"=="http://" set "SERVER=https://%SERVER%"
if not defined CODE set /p "CODE=One-time pairing code from the owner console: "
if not defined CODE (
  echo setup: a pairing code is needed; add a screen in the console's Screens tab for one.
  exit /b 1
)
:answers_done

rem --- The data folder: the player's credentials are for the service
rem (LocalSystem) and administrators only.
if not exist "%DATA%\" mkdir "%DATA%" 2>nul
if not exist "%DATA%\" goto need_admin
icacls "%DATA%" /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F >nul
if errorlevel 1 goto need_admin

rem --- Pairing, with the archive's program, before anything else changes.
if not defined CODE goto paired
echo %CODE%| "%SOURCE%" pair -data "%DATA%" -server "%SERVER%"
if errorlevel 1 (
  echo.
  echo setup: pairing failed; see the message above. The program and the service were left as they were.
  exit /b 1
)
echo.
:paired

rem --- A service from an earlier set-up is stopped and removed, so that the
rem program can be replaced and the service registered afresh.
call :remove_service
if errorlevel 1 exit /b 1

rem --- The program.
if not exist "%INSTALL%\" mkdir "%INSTALL%" 2>nul
if not exist "%INSTALL%\" goto need_admin
copy /y "%SOURCE%" "%EXE%" >nul
if errorlevel 1 goto need_admin
echo Installed %EXE%

rem --- The service.
sc create %SERVICE% binPath= "\"%EXE%\" service -data \"%DATA%\" -listen 127.0.0.1:%PORT%" start= auto DisplayName= "Directory player" >nul
if errorlevel 1 (
  echo setup: could not register the service %SERVICE%; if the Services window is open, close it and run this again.
  exit /b 1
)
sc description %SERVICE% "Keeps this lobby screen's building directory in sync with the server and serves the display page on 127.0.0.1:%PORT%." >nul
rem Restarted 10 seconds after a failure, again after 10 seconds, then
rem every minute; the count starts afresh after a day without failures.
sc failure %SERVICE% reset= 86400 actions= restart/10000/restart/10000/restart/60000 >nul
if errorlevel 1 (
  echo setup: could not set the service's restart on failure
  exit /b 1
)
rem Also when the player stops with an error rather than by crashing.
sc failureflag %SERVICE% 1 >nul 2>&1
if errorlevel 1 echo setup: warning: this system did not take "sc failureflag"; the service is restarted after a crash only.
sc start %SERVICE% >nul
if errorlevel 1 (
  echo setup: the service did not start; see %DATA%\player.log
  exit /b 1
)
call :wait_state RUNNING
if errorlevel 1 (
  echo setup: the service did not reach RUNNING; see %DATA%\player.log
  exit /b 1
)
echo Service %SERVICE% is running: automatic start, restarted on failure.

rem --- The display page at sign-in.
set "URL=http://127.0.0.1:%PORT%/display.html"
if not defined BROWSER call :find_browser
if not defined BROWSER (
  echo setup: warning: neither Microsoft Edge nor Google Chrome was found. Give a browser with
  echo /browser:PATH, or have another browser open %URL% full screen at sign-in.
  goto finished
)
set "EXTRA="
for %%F in ("%BROWSER%") do if /i "%%~nxF"=="msedge.exe" set "EXTRA= --edge-kiosk-type=fullscreen"
rem A profile of its own, so that the kiosk window opens even while the
rem browser already runs.
reg add "%RUNKEY%" /v "%RUNVALUE%" /t REG_SZ /f /d "\"%BROWSER%\" --kiosk %URL%%EXTRA% --no-first-run --user-data-dir=\"%LOCALAPPDATA%\Directory\kiosk\"" >nul
if errorlevel 1 (
  echo setup: could not add the start-up entry
  exit /b 1
)
echo At sign-in, %USERNAME% sees %URL% full screen in %BROWSER%.

:finished
echo.
echo Done. Restart the PC, or sign out and in again, to see the display page.
echo The player logs to %DATA%\player.log; check it with: sc query %SERVICE%
exit /b 0

rem --- Helpers.

:usage
echo usage: setup-screen.bat [/port:N] [/browser:PATH] [server-address [pairing-code]]
exit /b 2

:need_admin
echo setup: could not write to %INSTALL% or %DATA%; run this from a Command Prompt opened with "Run as administrator".
exit /b 1

rem Stops and deletes the service, if it is registered.
:remove_service
sc query %SERVICE% >nul 2>&1
if errorlevel 1 exit /b 0
sc stop %SERVICE% >nul 2>&1
call :wait_state STOPPED
if errorlevel 1 (
  echo setup: the service %SERVICE% did not stop
  exit /b 1
)
sc delete %SERVICE% >nul
if errorlevel 1 (
  echo setup: could not remove the earlier service %SERVICE%
  exit /b 1
)
exit /b 0

rem Waits up to 30 seconds for the service to report the state %1.
:wait_state
set /a "TRIES=0"
:wait_again
sc query %SERVICE% | find "%~1" >nul
if not errorlevel 1 exit /b 0
set /a "TRIES+=1"
if %TRIES% geq 30 exit /b 1
ping -n 2 127.0.0.1 >nul
goto wait_again

:find_browser
for %%B in (
  "%ProgramFiles(x86)%\Microsoft\Edge\Application\msedge.exe"
  "%ProgramFiles%\Microsoft\Edge\Application\msedge.exe"
  "%ProgramFiles%\Google\Chrome\Application\chrome.exe"
  "%ProgramFiles(x86)%\Google\Chrome\Application\chrome.exe"
  "%LOCALAPPDATA%\Google\Chrome\Application\chrome.exe"
) do if not defined BROWSER if exist "%%~B" set "BROWSER=%%~B"
exit /b 0
