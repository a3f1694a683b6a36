"""The same edit as gaspall, done the way a fontTools user would do it.

    /usr/bin/python3 fonttools_gasp.py FONT

Moves FONT aside to FONT.$00, loads it with TTFont (default, lazy table
loading), gives it a gasp table with one range up to 0xFFFF pixels per em
and behaviour 3 (grid-fit and grayscale), and saves it under FONT.
"""
import os
import sys

from fontTools.ttLib import TTFont, newTable


def main() -> None:
    font_path = sys.argv[1]
    backup = font_path + ".$00"
    os.rename(font_path, backup)
    font = TTFont(backup)
    gasp = newTable("gasp")
    gasp.version = 0
    gasp.gaspRange = {0xFFFF: 0x0003}
    font["gasp"] = gasp
    font.save(font_path)


if __name__ == "__main__":
    main()
