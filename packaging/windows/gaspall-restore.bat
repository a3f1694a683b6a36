@echo off
rem gaspall-restore.bat: puts back fonts that a failed run of gaspall left
rem under backup names only. In each folder dropped on this file in Explorer
rem (or named after it at a prompt; the current folder when none is named),
rem every font (.ttf, .otf, .ttc, .otc) that is missing under its own name
rem but has backups (NAME.$00 to NAME.$FF, files) gets its highest-numbered
rem backup renamed back to NAME. A font present under its own name is left
rem alone, with its backups; nothing is deleted or replaced. One line is
rem printed for each font put back, and a last line says how many. Started
rem from Explorer (or from PowerShell, which starts it the same way) it
rem waits for a key before its window closes; typed in cmd, it does not.
rem
rem Explorer starts a batch file as
rem   C:\Windows\system32\cmd.exe /c ""C:\Tools\gaspall-restore.bat" C:\x\A&B "C:\x\c d""
rem quoting only the names that hold a space, so the names are read from
rem cmd's own command line as gaspall-drop.bat reads them (see there), then
rem split at the spaces outside quotes.

setlocal EnableExtensions DisableDelayedExpansion
set "restored=0"
set "problems=0"

set "dropped="
set "line=%cmdcmdline:"=|%"
if defined line for /f "tokens=2 delims=|" %%p in ("%line%") do if /i "%%~fp"=="%~f0" set "dropped=1"
if defined line for /f "tokens=3 delims=|" %%p in ("%line%") do if /i "%%~fp"=="%~f0" set "dropped=1"
if not defined dropped goto typed

rem The dropped names, one character at a time: | stands for a quote.
set "rest=%line:*.bat|=%"
set "name="
set "inside="
if not defined rest goto current
set "probe=%rest: =%"
if defined probe set "probe=%probe:|=%"
if not defined probe goto current
:next_character
if not defined rest goto last_name
set "c=%rest:~0,1%"
set "rest=%rest:~1%"
if "%c%"=="|" goto quote
if not defined inside if "%c%"==" " goto end_of_name
set "name=%name%%c%"
goto next_character
:quote
if defined inside goto quote_closes
set "inside=1"
goto next_character
:quote_closes
set "inside="
goto next_character
:end_of_name
if defined name call :folder
set "name="
goto next_character
:last_name
if defined name call :folder
goto done

:typed
if "%~1"=="" goto current
:next_argument
set "name=%~1"
call :folder
shift
if not "%~1"=="" goto next_argument
goto done

:current
call :restore
goto done

:done
echo Fonts restored: %restored%
set "status=0"
if not "%problems%"=="0" set "status=1"
if not defined dropped exit /b %status%
pause
exit %status%

rem The folder in "name".
:folder
if exist "%name%\*" goto is_folder
setlocal EnableDelayedExpansion
echo Not a folder: !name!
endlocal
set /a problems+=1
exit /b
:is_folder
pushd "%name%"
call :restore
popd
exit /b

rem Every font of the current folder that is under backup names only. The
rem names stay in FOR variables throughout (never expanded from a variable),
rem so that no character of theirs is taken for syntax. A font is handled
rem once: when the loop is at its highest backup (the highest .$XY, X and Y
rem hexadecimal digits, that is a file). "act" is cleared as soon as the font
rem turns out to be present, or a higher backup of it exists.
:restore
for %%h in (.) do for %%b in (*.ttf.$?? *.otf.$?? *.ttc.$?? *.otc.$??) do (
  set "act="
  if not exist "%%~nb" set "act=1"
  set "reached="
  for %%i in (F E D C B A 9 8 7 6 5 4 3 2 1 0) do for %%j in (F E D C B A 9 8 7 6 5 4 3 2 1 0) do (
    if defined act if not defined reached if /i "%%~xb"==".$%%i%%j" set "reached=1"
    if defined act if not defined reached if exist "%%~nb.$%%i%%j" if not exist "%%~nb.$%%i%%j\*" set "act="
  )
  if not defined reached set "act="
  if defined act ren "%%b" "%%~nb" 2>nul
  if defined act if exist "%%~nb" echo Restored %%~nb from %%b in %%~fh
  if defined act if exist "%%~nb" set /a restored+=1
  if defined act if not exist "%%~nb" echo Could not restore %%~nb from %%b in %%~fh
  if defined act if not exist "%%~nb" set /a problems+=1
)
exit /b
