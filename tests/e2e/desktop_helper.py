"""Another application on the test display, for the window tests.

  desktop_helper.py below <record file>   a solid red window titled "Below" over the whole
                                          screen; every button press is appended to the file
  desktop_helper.py clipboard             prints the clipboard's text and exits
"""

import sys
import tkinter


def below(record):
    root = tkinter.Tk()
    root.title("Below")
    root.geometry("1600x1000+0+0")
    root.configure(background="#ff0000")

    def pressed(event):
        with open(record, "a") as f:
            f.write("%d %d\n" % (event.x_root, event.y_root))

    root.bind("<ButtonPress>", pressed)
    root.mainloop()


def clipboard():
    root = tkinter.Tk()
    root.withdraw()
    try:
        sys.stdout.write(root.clipboard_get())
    except tkinter.TclError:
        sys.exit(1)


if __name__ == "__main__":
    if sys.argv[1] == "below":
        below(sys.argv[2])
    else:
        clipboard()
