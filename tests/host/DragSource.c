/*
 * A file manager's drag, for tests: a small window offers one file as a
 * text/uri-list drag source, and the X server's test extension presses the
 * mouse on it, moves to the drop point and releases, so the drop travels the
 * real X drag-and-drop protocol to whatever window lies under that point.
 *
 *   kestrune-drag-source FILE SRC_X SRC_Y DROP_X DROP_Y
 *
 * Prints "dropped" when the target accepted the drop, "refused" otherwise,
 * and exits 0 in both cases (1 for bad arguments or no display).
 */
#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>

static char* uri;
static int srcX, srcY, dropX, dropY;
static int stepNo;
static const int steps = 24;
static int outcome = -1;

static Display* xdisplay (void) { return GDK_DISPLAY_XDISPLAY (gdk_display_get_default()); }

static void dataGet (GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time, gpointer p)
{
    (void) w; (void) c; (void) info; (void) time; (void) p;
    gchar* uris[] = { uri, NULL };
    gtk_selection_data_set_uris (data, uris);
}

static gboolean dragFailed (GtkWidget* w, GdkDragContext* c, GtkDragResult r, gpointer p)
{
    (void) w; (void) c; (void) r; (void) p;
    outcome = 0;
    return FALSE;
}

static void dragEnd (GtkWidget* w, GdkDragContext* c, gpointer p)
{
    (void) w; (void) c; (void) p;
    if (outcome < 0)
        outcome = 1;
    gtk_main_quit();
}

/* Moves the pointer one step towards the drop point; releases at the end. */
static gboolean moveStep (gpointer p)
{
    (void) p;
    Display* d = xdisplay();
    ++stepNo;
    int x = srcX + (dropX - srcX) * stepNo / steps;
    int y = srcY + (dropY - srcY) * stepNo / steps;
    XTestFakeMotionEvent (d, -1, x, y, CurrentTime);
    if (stepNo == steps)
        XTestFakeButtonEvent (d, 1, False, CurrentTime);
    XFlush (d);
    return stepNo < steps;
}

static gboolean press (gpointer p)
{
    (void) p;
    Display* d = xdisplay();
    XTestFakeMotionEvent (d, -1, srcX, srcY, CurrentTime);
    XTestFakeButtonEvent (d, 1, True, CurrentTime);
    XFlush (d);
    /* Pointer moves arrive as a person's would, a frame apart. */
    g_timeout_add (30, moveStep, NULL);
    return FALSE;
}

static gboolean mapped (GtkWidget* w, GdkEvent* e, gpointer p)
{
    (void) w; (void) e; (void) p;
    g_idle_add (press, NULL);
    return FALSE;
}

static gboolean giveUp (gpointer p)
{
    (void) p;
    gtk_main_quit();
    return FALSE;
}

int main (int argc, char** argv)
{
    if (argc != 6 || ! gtk_init_check (&argc, &argv))
    {
        fprintf (stderr, "usage: kestrune-drag-source FILE SRC_X SRC_Y DROP_X DROP_Y (needs a display)\n");
        return 1;
    }
    uri = g_filename_to_uri (argv[1], NULL, NULL);
    if (uri == NULL)
    {
        fprintf (stderr, "not an absolute path: %s\n", argv[1]);
        return 1;
    }
    srcX = atoi (argv[2]); srcY = atoi (argv[3]); dropX = atoi (argv[4]); dropY = atoi (argv[5]);

    GtkWidget* window = gtk_window_new (GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated (GTK_WINDOW (window), FALSE);
    gtk_window_set_default_size (GTK_WINDOW (window), 80, 80);
    gtk_window_move (GTK_WINDOW (window), srcX - 40, srcY - 40);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add (GTK_CONTAINER (window), box);
    gtk_container_add (GTK_CONTAINER (box), gtk_label_new ("file"));

    GtkTargetEntry target = { (gchar*) "text/uri-list", 0, 0 };
    gtk_drag_source_set (box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect (box, "drag-data-get", G_CALLBACK (dataGet), NULL);
    g_signal_connect (box, "drag-failed", G_CALLBACK (dragFailed), NULL);
    g_signal_connect (box, "drag-end", G_CALLBACK (dragEnd), NULL);
    g_signal_connect (window, "map-event", G_CALLBACK (mapped), NULL);
    g_timeout_add (30000, giveUp, NULL);

    gtk_widget_show_all (window);
    gtk_main();
    printf ("%s\n", outcome == 1 ? "dropped" : "refused");
    return 0;
}
