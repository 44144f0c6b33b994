def main(argv, root):
    return 0
