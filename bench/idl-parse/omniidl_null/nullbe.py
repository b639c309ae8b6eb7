# An omniidl back end that does nothing: running omniidl with it times its front end alone
# (preprocessing, parsing, checking).  omniidl -p DIR -b nullbe FILE...


def run(tree, args):
    pass
