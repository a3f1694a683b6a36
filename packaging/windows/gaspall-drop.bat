@echo off
rem gaspall-drop.bat: drop fonts, or folders of fonts, on this file in
rem Explorer. It runs gaspall.exe (beside it) on them with --auto, one line
rem a font, and waits for a key so that the lines can be read. Typed at a
rem prompt it does the same: gaspall-drop.bat "My Font.ttf" D:\Fonts
rem
rem Explorer starts a batch file with the dropped names as
rem   C:\Windows\system32\cmd.exe /c ""C:\Tools\gaspall-drop.bat" C:\x\a.ttf "C:\x\b c.ttf""
rem putting in quotes only the names that hold a space. A name such as
rem C:\x\a&b.ttf therefore reaches the batch's arguments bare, where cmd
rem takes the & for the end of a command: the font would be cut to C:\x\a,
rem and cmd would run the rest of the line as a command of its own once this
rem file ends. So the names are taken from cmd's own command line (the
rem variable cmdcmdline), with every double quote turned into | first (no
rem name holds either character), so that the text can be cut and tested
rem inside quotes; only the line that runs gaspall escapes & and ^ and turns
rem the | back into quotes. The file then ends with exit, which closes cmd
rem before it reaches the rest of its line.

setlocal EnableExtensions DisableDelayedExpansion
set "tool=%~dp0gaspall.exe"
set "status=0"

rem Started by Explorer (or by cmd /c with this file's path in quotes): cmd's
rem line names this file as its second or third |-separated part.
set "dropped="
set "line=%cmdcmdline:"=|%"
if defined line for /f "tokens=2 delims=|" %%p in ("%line%") do if /i "%%~fp"=="%~f0" set "dropped=1"
if defined line for /f "tokens=3 delims=|" %%p in ("%line%") do if /i "%%~fp"=="%~f0" set "dropped=1"
if not defined dropped goto typed

rem The names: what follows this file's name, less the closing quote of the
rem whole line.
set "names=%line:*.bat|=%"
if not defined names goto usage
if "%names:~-1%"=="|" set "names=%names:~0,-1%"
set "probe="
if defined names set "probe=%names: =%"
if defined probe set "probe=%probe:|=%"
if not defined probe goto usage
set "names=%names:^=^^%"
set "names=%names:&=^&%"
"%tool%" --auto -- %names:|=^"%
set "status=%errorlevel%"
pause
exit %status%

:typed
if "%~1"=="" goto usage
"%tool%" --auto -- %*
set "status=%errorlevel%"
pause
exit /b %status%

:usage
echo Drop fonts (.ttf, .otf, .ttc, .otc) or folders of fonts on this file in
echo Explorer. gaspall gives each font the gasp table that its hinting asks
echo for (gaspall --auto), keeps the font as it was beside it (face.ttf.$00),
echo and prints a line for each font. Folders are searched with their
echo subfolders. This window then waits for a key.
pause
if defined dropped exit 0
exit /b 0
